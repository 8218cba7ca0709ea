#include "printer/target.hpp"

#include <format>

#include "printer/transport.hpp"

namespace kurlo::printer {
namespace {

using kurlo::read_value;

constexpr std::string_view kSerialLength = "struct variant PrinterTarget::Serial with 2 elements";
constexpr std::string_view kNetworkLength = "struct variant PrinterTarget::Network with 2 elements";
constexpr std::string_view kSystemLength = "struct variant PrinterTarget::System with 1 element";

// Field `index` of the variant: from the object by key, or from the array after the kind.
const Json* member(const Json& j, std::string_view key, std::size_t index) {
  if (j.is_object()) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }
  return index + 1 < j.size() ? &j[index + 1] : nullptr;
}

Status missing(const Json& j, std::string_view key, std::size_t index, std::string_view length_text) {
  if (j.is_object()) return fail(reason::missing_field(key));
  return fail(reason::invalid_length(index, length_text));
}

template <class V>
Status read_required(const Json& j, std::string_view key, std::size_t index, std::string_view length_text,
                     V& out) {
  const Json* v = member(j, key, index);
  if (!v) return missing(j, key, index, length_text);
  return read_value(*v, out);
}

template <class V>
Status read_defaulted(const Json& j, std::string_view key, std::size_t index, V& out) {
  const Json* v = member(j, key, index);
  if (!v) return {};
  return read_value(*v, out);
}

Status too_long(const Json& j, std::size_t fields, std::string_view length_text) {
  if (j.is_array() && j.size() > fields + 1) return fail(reason::invalid_length(j.size() - 1, length_text));
  return {};
}

}  // namespace

Status read_value(const Json& j, PrinterTarget& out) {
  const Json* kind = nullptr;
  if (j.is_object()) {
    auto it = j.find("kind");
    if (it != j.end()) kind = &*it;
  } else if (j.is_array()) {
    if (!j.empty()) kind = &j[0];
  } else {
    return fail(reason::invalid_type(j, "internally tagged enum PrinterTarget"));
  }
  if (!kind) return fail(reason::missing_field("kind"));
  if (!kind->is_string()) return fail(reason::invalid_type(*kind, "variant identifier"));
  const auto& name = kind->get_ref<const std::string&>();

  if (name == "serial") {
    PrinterTarget::Serial s;
    if (auto r = read_required(j, "port", 0, kSerialLength, s.port); !r) return r;
    if (auto r = read_defaulted(j, "baudRate", 1, s.baud_rate); !r) return r;
    if (auto r = too_long(j, 2, kSerialLength); !r) return r;
    out.variant = std::move(s);
    return {};
  }
  if (name == "network") {
    PrinterTarget::Network n;
    if (auto r = read_required(j, "host", 0, kNetworkLength, n.host); !r) return r;
    if (auto r = read_defaulted(j, "port", 1, n.port); !r) return r;
    if (auto r = too_long(j, 2, kNetworkLength); !r) return r;
    out.variant = std::move(n);
    return {};
  }
  if (name == "system") {
    PrinterTarget::System s;
    if (auto r = read_required(j, "queue", 0, kSystemLength, s.queue); !r) return r;
    if (auto r = too_long(j, 1, kSystemLength); !r) return r;
    out.variant = std::move(s);
    return {};
  }
  return fail(reason::unknown_variant(name, {"serial", "network", "system"}));
}

std::string destination_text(const PrinterTarget& target) {
  struct Visitor {
    std::string operator()(const PrinterTarget::Serial& s) const { return s.port; }
    std::string operator()(const PrinterTarget::Network& n) const {
      return std::format("{}:{}", n.host, n.port);
    }
    std::string operator()(const PrinterTarget::System& s) const { return s.queue; }
  };
  return std::visit(Visitor{}, target.variant);
}

Status send_to_target(const PrinterTarget& target, std::span<const std::uint8_t> bytes) {
  struct Visitor {
    std::span<const std::uint8_t> bytes;
    Status operator()(const PrinterTarget::Serial& s) const {
      return send_serial(s.port, s.baud_rate, bytes);
    }
    Status operator()(const PrinterTarget::Network& n) const { return send_tcp(n.host, n.port, bytes); }
    Status operator()(const PrinterTarget::System& s) const { return spool_raw(s.queue, bytes); }
  };
  return std::visit(Visitor{bytes}, target.variant);
}

}  // namespace kurlo::printer
