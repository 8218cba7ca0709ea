// Reading typed values from page JSON: both record forms, defaults, integer widths, nulls and the
// error texts the pages receive.
#include "common/record.hpp"

#include <gtest/gtest.h>

namespace kurlo {
namespace {

// Two variants, enough to test name matching in read_variant.
enum class Color { Red, Green };

// Maps the exact names "red" and "green" to values; a name in any other case is an unknown
// variant.
Status read_value(const Json& j, Color& out) {
  return read_variant(j, {std::pair{std::string_view("red"), Color::Red}, {"green", Color::Green}}, out);
}

// The order of the fields sets the positions in the array form: name, port, note, baud.
struct Sample {
  std::string name;
  // Any number outside 0 to 65535 is refused as an invalid value.
  std::uint16_t port = 0;
  // Absent or null both read as nullopt.
  std::optional<std::string> note;
  std::uint32_t baud = 0;
  // Lets EXPECT_EQ compare whole samples.
  bool operator==(const Sample&) const = default;
};

// Fields without a default, other than the optional note, are required. In the array form,
// trailing positions that are optional or defaulted may be left out, but more than four elements
// is an error.
Status read_value(const Json& j, Sample& out) {
  return Record<Sample>("Sample")
      .field("name", &Sample::name)
      .field("port", &Sample::port)
      .field("note", &Sample::note)
      .field("baud", &Sample::baud, 9600u)
      .read(j, out);
}

// Parse errors and read errors are passed on with their text unchanged.
Result<Sample> read_sample(std::string_view text) {
  Sample s;
  auto j = parse_json(text);
  if (!j) return fail(j.error());
  if (auto r = read_value(*j, s); !r) return fail(r.error());
  return s;
}

// Unknown members are ignored, and a repeated key keeps its last value.
TEST(RecordReader, ReadsObjectAndArrayForms) {
  struct Case {
    const char* json;
    Sample expected;
  } cases[] = {
      {R"({"name":"a","port":1})", {"a", 1, std::nullopt, 9600}},
      {R"({"name":"a","port":1,"note":"n","baud":115200})", {"a", 1, "n", 115200}},
      {R"({"name":"a","port":1,"note":null})", {"a", 1, std::nullopt, 9600}},
      {R"({"name":"a","port":1,"extra":[1,2,3]})", {"a", 1, std::nullopt, 9600}},
      {R"({"name":"first","port":1,"name":"last"})", {"last", 1, std::nullopt, 9600}},
      {R"(["a",1])", {"a", 1, std::nullopt, 9600}},
      {R"(["a",1,"n"])", {"a", 1, "n", 9600}},
      {R"(["a",1,null,19200])", {"a", 1, std::nullopt, 19200}},
  };
  for (const auto& c : cases) {
    auto got = read_sample(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.json;
  }
}

// A value of the wrong JSON type is an "invalid type", while a number of the right type but out of
// range is an "invalid value". So 1.5 for a u16 is a type error, and 65536 or -1 are value errors;
// 4294967296 is one past the largest u32.
TEST(RecordReader, RefusesWithTheReasonPagesSee) {
  struct Case {
    const char* json;
    const char* reason;
  } cases[] = {
      {R"({"port":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `port`"},
      {R"({"name":5,"port":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","port":"9100"})", "invalid type: string \"9100\", expected u16"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"name":"a","port":null})", "invalid type: unit value, expected u16"},
      {R"({"name":"a","port":1,"baud":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"(["a",1,null,1,"x"])", "invalid length 5, expected struct Sample with 4 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto got = read_sample(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_EQ(got.error(), c.reason) << c.json;
  }
}

TEST(RecordReader, ReadsVariantsAndByteLists) {
  Color color{};
  EXPECT_TRUE(read_value(Json("green"), color));
  EXPECT_EQ(color, Color::Green);
  // With two names the list is joined with "or".
  EXPECT_EQ(read_value(Json("Green"), color).error(), "unknown variant `Green`, expected `red` or `green`");
  EXPECT_EQ(read_value(Json(1), color).error(), "invalid type: integer `1`, expected a variant name");

  std::vector<std::uint8_t> bytes;
  // Qualified because unqualified lookup from here stops at the two read_value overloads of this
  // namespace.
  EXPECT_TRUE(kurlo::read_value(Json::parse("[0, 255, 27]"), bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 255, 27}));
  EXPECT_EQ(kurlo::read_value(Json::parse("[1, 256]"), bytes).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(kurlo::read_value(Json::parse("[-1]"), bytes).error(),
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(kurlo::read_value(Json::parse(R"({"0":1})"), bytes).error(),
            "invalid type: map, expected a sequence");
}

// With three or more names the list reads "one of" with commas.
TEST(RecordReader, NamesManyVariantsInOneList) {
  EXPECT_EQ(reason::unknown_variant("x", {"a", "b", "c"}),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace kurlo
