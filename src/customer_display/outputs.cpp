/*
 * Reads the page's JSON for roles and outputs, checks an output list for conflicts, and keeps the
 * process-wide list that display passes copy. A role arrives as a string or as a one-key object,
 * and an output arrives as an object or a two-element array. The readers write `out` only on
 * success, so a failed read leaves it untouched.
 */
#include "customer_display/outputs.hpp"

#include "customer_display/messages.hpp"

namespace kurlo::display {

std::string_view role_text(Role role) { return role == Role::customer ? "customer" : "menu"; }

namespace {

Status read_role_name(std::string_view name, Role& out) {
  for (Role r : kRoles) {
    if (name == role_text(r)) {
      out = r;
      return {};
    }
  }
  return fail(reason::unknown_variant(name, {"customer", "menu"}));
}

}  // namespace

Status read_value(const Json& j, Role& out) {
  if (j.is_string()) return read_role_name(j.get_ref<const std::string&>(), out);
  if (j.is_object()) {
    // The externally tagged form of a unit variant: {"menu": null}.
    if (j.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto it = j.begin();
    const auto& name = it.key();
    const auto& value = it.value();
    Role r{};
    if (auto s = read_role_name(name, r); !s) return s;
    // So {"menu": null} reads as menu, while {"menu": 1} fails here and {"menu": null, "x": 2}
    // fails on its size.
    if (!value.is_null()) return fail(reason::invalid_type(value, "unit"));
    out = r;
    return {};
  }
  return fail(reason::invalid_type(j, "string or map"));
}

Status read_value(const Json& j, Output& out) {
  Output o;
  if (j.is_object()) {
    // Fields are read in the order the page wrote them, so the first bad one is the one reported.
    bool has_role = false;
    // Keys other than role and monitorId are skipped, and a left-out monitorId keeps its default.
    for (const auto& [key, value] : j.items()) {
      if (key == "role") {
        if (auto s = read_value(value, o.role); !s) return s;
        has_role = true;
      } else if (key == "monitorId") {
        if (auto s = kurlo::read_value(value, o.monitor_id); !s) return s;
      }
    }
    if (!has_role) return fail(reason::missing_field("role"));
  } else if (j.is_array()) {
    // Both fields must be there, although the second one may be null.
    constexpr std::string_view kTwo = "struct Output with 2 elements";
    if (j.empty()) return fail(reason::invalid_length(0, kTwo));
    if (auto s = read_value(j[0], o.role); !s) return s;
    // A bad first element is reported before a short array: ["tv"] fails on the role, while
    // ["menu"] fails on its length of 1.
    if (j.size() < 2) return fail(reason::invalid_length(j.size(), kTwo));
    if (auto s = kurlo::read_value(j[1], o.monitor_id); !s) return s;
    if (j.size() > 2) return fail(reason::invalid_length(j.size(), "fewer elements in array"));
  } else {
    return fail(reason::invalid_type(j, "struct Output"));
  }
  out = std::move(o);
  return {};
}

Status validate_outputs(const std::vector<Output>& outputs) {
  // Pairs are checked in list order, role before monitor, so the earliest conflicting pair
  // decides. For example, customer on A with menu on A gives monitor-shared, and customer with
  // customer gives customer-twice. Outputs without a monitor never conflict on one.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      const auto& a = outputs[i];
      const auto& b = outputs[j];
      if (a.role == b.role) return fail(msg::role_twice(role_text(a.role)));
      if (a.monitor_id && b.monitor_id && *a.monitor_id == *b.monitor_id)
        return fail(std::string(msg::kMonitorShared));
    }
  }
  return {};
}

std::vector<Output> DisplayOutputs::copy() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

void DisplayOutputs::replace(std::vector<Output> outputs) {
  std::vector<Output> old;
  {
    std::lock_guard lock(mutex_);
    // The previous list moves into `old` and is destroyed only after the lock is released.
    old.swap(outputs_);
    outputs_ = std::move(outputs);
  }
}

DisplayOutputs& display_outputs() {
  static DisplayOutputs store;
  return store;
}

}  // namespace kurlo::display
