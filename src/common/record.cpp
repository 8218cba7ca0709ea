/*
 * Out-of-line parts of the typed JSON reader: text parsing through the bounded parser with
 * unlimited bounds, the error-text builders, and the readers for strings, booleans and doubles.
 * Each reader checks the JSON kind first. On a mismatch it returns an invalid_type text that names
 * the found value through describe and leaves out untouched; otherwise it overwrites out.
 */
#include "common/record.hpp"

#include <format>

#include "common/json_parse.hpp"

namespace kurlo {

Result<Json> parse_json(std::string_view text) {
  auto parsed = parse_json_bounded(text);
  // Every stop kind, the limit ones included, collapses into this one text.
  if (parsed.stop != JsonParse::Stop::kNone) return fail("invalid JSON");
  return std::move(parsed.value);
}

namespace reason {

// Scalars show their value, strings their quoted JSON form and containers only their kind; binary
// and any other type read "bytes".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "unit value";
    case Json::value_t::boolean:
      return std::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return std::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return std::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return std::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return std::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value_integer(const Json& found, std::string_view expected) {
  return std::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return std::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) { return std::format("missing field `{}`", field); }

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& accepted) {
  std::string list;
  // An empty list still yields a whole text: "unknown variant `x`, expected there are no
  // variants".
  if (accepted.empty()) {
    list = "there are no variants";
  } else if (accepted.size() == 1) {
    list = std::format("`{}`", accepted[0]);
  } else if (accepted.size() == 2) {
    list = std::format("`{}` or `{}`", accepted[0], accepted[1]);
  } else {
    list = "one of ";
    // With three or more names, "a, b, c" gives "one of `a`, `b`, `c`", with a comma before each
    // name but the first.
    for (std::size_t i = 0; i < accepted.size(); ++i)
      list += std::format("{}`{}`", i ? ", " : "", accepted[i]);
  }
  return std::format("unknown variant `{}`, expected {}", found, list);
}

std::string unknown_variant(std::string_view found, std::initializer_list<std::string_view> accepted) {
  return unknown_variant(found, std::vector<std::string_view>(accepted));
}

}  // namespace reason

Status read_value(const Json& j, std::string& out) {
  if (!j.is_string()) return fail(reason::invalid_type(j, "a string"));
  out = j.get<std::string>();
  return {};
}

Status read_value(const Json& j, bool& out) {
  if (!j.is_boolean()) return fail(reason::invalid_type(j, "a boolean"));
  out = j.get<bool>();
  return {};
}

Status read_value(const Json& j, double& out) {
  // Integers pass is_number too, so 5 reads as 5.0.
  if (!j.is_number()) return fail(reason::invalid_type(j, "f64"));
  out = j.get<double>();
  return {};
}

}  // namespace kurlo
