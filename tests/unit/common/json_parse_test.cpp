// Reading JSON text into a value: the same value the JSON library's own parser gives (member order,
// a repeated key keeping its last value) for objects small and large, and the bounds on nesting and
// on the number of values.
#include "common/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kurlo {
namespace {

std::string members(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i)
    out += (out.empty() ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return out;
}

TEST(JsonParse, GivesTheLibrarysValueForObjectsOfEverySize) {
  const std::string texts[] = {
      R"({"a":1,"b":2,"a":3})",
      R"({"b":[1,{"x":null,"y":"z","x":true}],"a":{},"b":"last"})",
      "{" + members(0, 15) + ",\"k3\":\"again\"}",
      // Past the size at which members are found through an index, repeated before and after it.
      "{" + members(0, 16) + ",\"k0\":\"again\"}",
      "{" + members(0, 5000) + ",\"k4999\":[],\"k17\":{}," + members(100, 200) + "}",
      "{\"outer\":{" + members(0, 3000) + ",\"k2\":-1},\"k2\":{" + members(2990, 3010) + "}}",
      R"([1,-2,3.5,1e300,18446744073709551615,"añil \u20ac",false,null,[],{}])",
      R"("just a text")",
  };
  for (const auto& text : texts) {
    auto parsed = parse_json_bounded(text);
    ASSERT_EQ(parsed.stop, JsonParse::Stop::kNone) << text;
    // ordered_json compares members in order, so the order of first appearance is checked too.
    EXPECT_EQ(parsed.value, Json::parse(text)) << text.substr(0, 200);
  }
}

TEST(JsonParse, StopsAtItsBoundsAndAtTextThatIsNotJson) {
  struct Case {
    const char* what;
    std::string text;
    JsonBounds bounds;
    JsonParse::Stop stop;
    std::string top_key;
  };
  const Case cases[] = {
      {"three levels within three", R"({"a":[[1]]})", {3, 100}, JsonParse::Stop::kNone, "a"},
      {"four levels past three", R"({"a":[[[1]]]})", {3, 100}, JsonParse::Stop::kTooDeep, "a"},
      {"a bare array too deep", "[[[[]]]]", {3, 100}, JsonParse::Stop::kTooDeep, ""},
      {"five values within five", R"({"a":[1,2,3]})", {64, 5}, JsonParse::Stop::kNone, "a"},
      {"six values past five", R"({"a":[1,2,3],"b":null})", {64, 5}, JsonParse::Stop::kTooManyValues, "b"},
      {"a scalar is one value", "7", {64, 1}, JsonParse::Stop::kNone, ""},
      {"trailing text", R"({"a":1} x)", {}, JsonParse::Stop::kInvalid, "a"},
      {"unterminated", R"({"a":)", {}, JsonParse::Stop::kInvalid, "a"},
      {"a control character in a text", "\"a\x01\"", {}, JsonParse::Stop::kInvalid, ""},
      {"invalid UTF-8 in a text", "\"\xff\"", {}, JsonParse::Stop::kInvalid, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded(c.text, c.bounds);
    EXPECT_EQ(parsed.stop, c.stop) << c.what;
    EXPECT_EQ(parsed.top_key, c.top_key) << c.what;
    if (c.stop != JsonParse::Stop::kNone) {
      EXPECT_EQ(parsed.value, Json()) << c.what;
    }
  }
  // Two million levels: refused without recursing.
  EXPECT_EQ(
      parse_json_bounded(std::string(2'000'000, '[') + std::string(2'000'000, ']'), {64, 1u << 30}).stop,
      JsonParse::Stop::kTooDeep);
}

}  // namespace
}  // namespace kurlo
