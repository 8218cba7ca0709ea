/*
 * Checks the terminal's tenant API helpers without a server: how a lookup is encoded as a query,
 * which pairing codes pass, that bad input is refused before any request, how a reply body becomes
 * JSON, and how a reply is written back. The refusal tests aim at localhost port 1, so a call that
 * got past its checks would get a connection error and not the expected text.
 */
#include "app/tenant_api.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kurlo::app {
namespace {

// Letters, digits and "*-._" stay as they are, a space becomes "+", and every other byte, "~"
// included, becomes "%" plus two uppercase hex digits. Text is encoded byte by byte, so "é" gives
// %C3%A9 and a lone 0xFF gives %FF.
TEST(TenantQuery, EncodesAsAFormWithTheSurfacePairLast) {
  struct Case {
    std::string kind, value, query;
  };
  const Case cases[] = {
      {"slug", "a b&c", "slug=a+b%26c&surface=pos"},
      {"slug", "café", "slug=caf%C3%A9&surface=pos"},
      {"slug", "", "slug=&surface=pos"},
      {"hostname", "tienda.example.com", "hostname=tienda.example.com&surface=pos"},
      {"slug", "AZaz09*-._", "slug=AZaz09*-._&surface=pos"},
      {"slug", "~!'()+=/?#%", "slug=%7E%21%27%28%29%2B%3D%2F%3F%23%25&surface=pos"},
      {"slug", "x\ty\n", "slug=x%09y%0A&surface=pos"},
      {"slug", std::string("a\0b", 3), "slug=a%00b&surface=pos"},
      {"slug", "ñ€😀", "slug=%C3%B1%E2%82%AC%F0%9F%98%80&surface=pos"},
      {"slug", "\xFF", "slug=%FF&surface=pos"},
  };
  // The streamed value names the failing input.
  for (const auto& c : cases) EXPECT_EQ(tenant_query(c.kind, c.value), c.query) << c.value;
}

TEST(PairingCode, IsExactlySixAsciiDigits) {
  // Only the ASCII digits 0 to 9 count: full-width and Arabic-Indic digits are refused though they
  // read as digits.
  for (std::string ok : {"000000", "012345", "999999", "123456"}) EXPECT_TRUE(is_pairing_code(ok)) << ok;
  for (std::string bad : {"12345", "1234567", "12a456", " 12345", "12345 ", "", "１２３４５６", "12345\n",
                          "+12345", "-12345", "1234.5", "٠١٢٣٤٥"})
    EXPECT_FALSE(is_pairing_code(bad)) << bad;
  // Built with an explicit length so the NUL stays in: six bytes, yet not six digits.
  EXPECT_FALSE(is_pairing_code(std::string("12345\0", 6)));
}

TEST(PairingCode, IsRefusedBeforeAnythingIsSent) {
  // The port is never opened: the check comes first.
  for (std::string bad : {"12345", "1234567", "12a456", " 12345", "１２３４５６"}) {
    auto r = redeem_terminal_code_at("https://localhost:1", bad);
    ASSERT_FALSE(r) << bad;
    // The exact text the user is shown.
    EXPECT_EQ(r.error(), "El código son seis dígitos");
  }
}

TEST(TenantLookup, RefusesAnyOtherKindWithTheKindAsSent) {
  // The kind is compared case by case and without trimming, and the error repeats it as sent, even
  // when it is empty.
  for (std::string kind : {"Slug", "hostname ", "", "SLUG", "host", " slug"}) {
    auto r = fetch_terminal_tenant_at("https://localhost:1", kind, "x");
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error(), "Tipo de búsqueda desconocido: " + kind);
  }
}

// Anything but one whole JSON text, with only JSON white space around it, comes back as null, as
// does the text "null" itself.
TEST(ReplyBody, IsOneJsonTextOrNull) {
  struct Case {
    std::string bytes;
    Json body;
  };
  const Case cases[] = {
      {"", nullptr},
      {"null", nullptr},
      {"<!doctype html><html><body>Not found</body></html>", nullptr},
      {" \t\r\n{\"slug\":\"demo\"} \n", Json{{"slug", "demo"}}},
      {"[1,\"dos\",true]", Json::array({1, "dos", true})},
      {"\"texto\"", "texto"},
      {"42", 42},
      {"false", false},
      {"{\"a\":1", nullptr},             // cut off
      {"{\"a\":1} {\"b\":2}", nullptr},  // two texts
      {"{} x", nullptr},
      {"\xEF\xBB\xBF{}", nullptr},    // byte-order mark
      {"\f{}", nullptr},              // form feed is not JSON white space
      {"{\"a\":\"\xC3\"}", nullptr},  // broken UTF-8
      {"// c\n{}", nullptr},
      {"{\"a\":1e999}", nullptr},  // out of range
      {"NaN", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reply_body(c.bytes), c.body) << c.bytes;
}

TEST(ReplyBody, KeepsTheServerKeyOrder) {
  // Members come back in the server's order, not sorted.
  EXPECT_EQ(parse_reply_body(R"({"z":1,"a":{"y":2,"b":3}})").dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(ReplyBody, RefusesNestingTooDeepToWriteBack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels is the most accepted; one more gives null, and so does a million.
  EXPECT_TRUE(parse_reply_body(nested(128)).is_array());
  EXPECT_TRUE(parse_reply_body(nested(129)).is_null());
  EXPECT_TRUE(parse_reply_body(nested(1'000'000)).is_null());
}

TEST(ApiReplyJson, WritesBodyBeforeStatus) {
  struct Case {
    ApiReply reply;
    const char* json;
  };
  const Case cases[] = {
      {{204, nullptr}, R"({"body":null,"status":204})"},
      {{200, parse_reply_body("")}, R"({"body":null,"status":200})"},
      {{200, parse_reply_body("<html></html>")}, R"({"body":null,"status":200})"},
      {{200, parse_reply_body("null")}, R"({"body":null,"status":200})"},
      {{404, parse_reply_body(R"({"code":"not_found"})")}, R"({"body":{"code":"not_found"},"status":404})"},
      {{65535, Json::array()}, R"({"body":[],"status":65535})"},
  };
  // Compared as dumped text, so the order of the keys is checked too.
  for (const auto& c : cases) EXPECT_EQ(c.reply.to_json().dump(), c.json);
}

}  // namespace
}  // namespace kurlo::app
