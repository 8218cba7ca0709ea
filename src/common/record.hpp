// Reading typed values out of the JSON that pages send, with the exact error texts the pages get.
//
// Every readable type has an overload of `read_value(const Json&, T&) -> Status`. Records are read
// through `Record<T>`, which accepts the object form (by key, unknown keys ignored) and the array
// form (fields in declaration order, trailing defaulted or optional fields may be left out).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kurlo {

// Objects keep the order in which they are built; builders that must come out in byte order of
// their keys insert them in that order.
using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Parses JSON text; a key given twice keeps its last value.
Result<Json> parse_json(std::string_view text);

namespace reason {
// "string \"abc\"", "integer `5`", "sequence", "map", ... as the reader error texts name values.
std::string describe(const Json& value);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value_integer(const Json& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> accepted);
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& accepted);
}  // namespace reason

Status read_value(const Json& j, std::string& out);
Status read_value(const Json& j, bool& out);
Status read_value(const Json& j, double& out);

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Status read_value(const Json& j, I& out);

template <class T>
Status read_value(const Json& j, std::optional<T>& out);

template <class T>
Status read_value(const Json& j, std::vector<T>& out);

// Name of an integer type as the errors spell it: u8, u16, u32, u64, i32, ...
template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Status read_value(const Json& j, I& out) {
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return fail(reason::invalid_value_integer(j, integer_name<I>()));
    out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<I>) {
      if (v < 0) return fail(reason::invalid_value_integer(j, integer_name<I>()));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(reason::invalid_value_integer(j, integer_name<I>()));
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return fail(reason::invalid_value_integer(j, integer_name<I>()));
    }
    out = static_cast<I>(v);
    return {};
  }
  return fail(reason::invalid_type(j, integer_name<I>()));
}

// Absent (null) reads as no value, like a missing optional field.
template <class T>
Status read_value(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = read_value(j, v); !r) return r;
  out = std::move(v);
  return {};
}

template <class T>
Status read_value(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) return fail(reason::invalid_type(j, "a sequence"));
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    T v{};
    if (auto r = read_value(e, v); !r) return r;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

// Reads a text that must be one of a fixed set of names.
template <class E>
Status read_variant(const Json& j, std::initializer_list<std::pair<std::string_view, E>> names, E& out) {
  std::vector<std::string_view> accepted;
  for (const auto& [n, v] : names) accepted.push_back(n);
  if (!j.is_string()) return fail(reason::invalid_type(j, "a variant name"));
  const auto& s = j.get_ref<const std::string&>();
  for (const auto& [n, v] : names) {
    if (s == n) {
      out = v;
      return {};
    }
  }
  return fail(reason::unknown_variant(s, accepted));
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A record read field by field, from an object or from an array in declaration order.
template <class R>
class Record {
 public:
  explicit Record(std::string_view type_name) : type_name_(type_name) {}

  // Required field, or optional when F is std::optional<...>.
  template <class F>
  Record& field(std::string_view key, F R::*member) {
    fields_.push_back({std::string(key), is_optional<F>::value, is_optional<F>::value,
                       [member](const Json* j, R& r) -> Status {
                         if (!j) {
                           r.*member = F{};
                           return {};
                         }
                         return read_value(*j, r.*member);
                       }});
    return *this;
  }

  // Field with a default used when it is missing.
  template <class F, class D>
  Record& field(std::string_view key, F R::*member, D fallback) {
    fields_.push_back({std::string(key), true, true, [member, fallback](const Json* j, R& r) -> Status {
                         if (!j) {
                           r.*member = static_cast<F>(fallback);
                           return {};
                         }
                         return read_value(*j, r.*member);
                       }});
    return *this;
  }

  // Optional field that may be missing from the object form but holds a place (maybe null) in the
  // array form.
  template <class F>
  requires is_optional<F>::value Record& nullable(std::string_view key, F R::*member) {
    fields_.push_back({std::string(key), true, false, [member](const Json* j, R& r) -> Status {
                         if (!j) {
                           r.*member = F{};
                           return {};
                         }
                         return read_value(*j, r.*member);
                       }});
    return *this;
  }

  Status read(const Json& j, R& out) const {
    R r{};
    if (j.is_object()) {
      for (const auto& f : fields_) {
        auto it = j.find(f.key);
        if (it == j.end()) {
          if (!f.may_be_missing) return fail(reason::missing_field(f.key));
          if (auto s = f.read(nullptr, r); !s) return s;
        } else if (auto s = f.read(&*it, r); !s) {
          return s;
        }
      }
    } else if (j.is_array()) {
      // Fields are read in order; a short array fails at the first missing field that cannot be
      // left out, a long one after all fields were read.
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i >= j.size() && !fields_[i].array_may_omit)
          return fail(reason::invalid_length(i, expected_length()));
        if (auto s = fields_[i].read(i < j.size() ? &j[i] : nullptr, r); !s) return s;
      }
      if (j.size() > fields_.size()) return fail(reason::invalid_length(j.size(), expected_length()));
    } else {
      return fail(reason::invalid_type(j, "struct " + type_name_));
    }
    out = std::move(r);
    return {};
  }

 private:
  struct Field {
    std::string key;
    bool may_be_missing;  // from the object form
    bool array_may_omit;  // from the end of the array form
    std::function<Status(const Json*, R&)> read;
  };

  std::string expected_length() const {
    return "struct " + type_name_ + " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements");
  }

  std::string type_name_;
  std::vector<Field> fields_;
};

}  // namespace kurlo
