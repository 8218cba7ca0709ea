// The exact bytes of tickets, request by request.
#include <gtest/gtest.h>

#include <string>

#include "printer/escpos/ticket.hpp"
#include "support/case_name.hpp"
#include "support/hex.hpp"

namespace kurlo::printer {
namespace {

using test::to_hex;

// Each feed is " 0A" with a leading space, the same form as the other pieces appended after
// kStart.
std::string feeds(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 0A";
  return s;
}

// Hex text for the byte values from, from+1, ... taken mod 256, matching counting_json. With from
// 48 it continues where a first band of 48 bytes stopped.
std::string counting_bytes(std::size_t n, std::size_t from = 0) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    static constexpr char d[] = "0123456789ABCDEF";
    auto v = static_cast<unsigned>((from + i) % 256);
    s += ' ';
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

// Values 0, 1, 2, ... wrapping at 256, used as image bits so that every expected byte is
// predictable.
Json counting_json(std::size_t n) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(i % 256);
  return a;
}

// A request on a network printer with the given extra members; no line feeds or cut at the end
// unless the members ask for them.
Json request(Json members) {
  // A network target and no lines. The encoder's defaults then add six feeds and a cut, as the
  // first case shows.
  Json r = {{"target", {{"kind", "network"}, {"host", "192.0.2.10"}}}, {"lines", Json::array()}};
  // Given members replace top-level keys, so "lines", "cut" or "target" override the values above.
  for (auto& [k, v] : members.items()) r[k] = v;
  return r;
}

// With the cut off and zero trailing feed, the output after kStart is only what the lines produce.
Json bare(Json lines) { return request({{"lines", lines}, {"cut", false}, {"trailing_feed", 0}}); }

// The five bytes every ticket starts with; encoded_size subtracts them.
const std::string kStart = "1B 40 1B 74 13";

struct Case {
  std::string name;
  Json request;
  std::string expected;
};

// gtest prints a failing parameter through PrintTo, so only the case name is shown instead of the
// whole request.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TicketStream : public testing::TestWithParam<Case> {};

// Bytes are compared as hex text, so a mismatch shows which byte differs.
TEST_P(TicketStream, EncodesExactly) {
  ThermalPrintRequest req;
  auto read = read_value(GetParam().request, req);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(to_hex(encode_ticket(req)), GetParam().expected);
}

// 25 bytes sent before QR data. The store command that follows carries a two-byte length equal to
// the data length plus 3, so "ABC" gives 06 00.
const std::string kQrSetup = "1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 06 1D 28 6B 03 00 31 45 31";
// 12 bytes sent before every barcode. EAN-13 is used only for exactly "ean13" and 13 ASCII digits.
// Anything else goes out as Code 128 with 7B 42 before the data and a length byte of data plus 2,
// so 13 digits give 0F.
const std::string kBarSetup = "1B 61 01 1D 68 50 1D 77 02 1D 48 02";
const std::string kDigits13 = "34 30 30 36 33 38 31 33 33 33 39 33 31";

// A 16 by 30 image is 2 bytes a row. It is sent as a band of 24 rows (48 bytes, header 02 00 18
// 00) and a band of 6 rows (12 bytes). The line's text "img" appears in no expected output, even
// when the image is refused.
Json image_line(std::uint64_t width, std::uint64_t height, std::size_t bytes) {
  return {{"text", "img"}, {"image", {{"width", width}, {"height", height}, {"bits", counting_json(bytes)}}}};
}

// Line spacing takes effect only from 1 to 255. Spacing 24 is sent as 1B 33 18 and restored with
// 1B 32 before the feeds. A cut line prints feeds and a cut and ignores its text. A cut wins over
// a QR code and a QR code wins over text, while an empty QR code or barcode falls back to the
// text. An image needs a width that is a multiple of 8, a nonzero height and exactly width/8 *
// height bits, or nothing is printed.
INSTANTIATE_TEST_SUITE_P(
    Tickets, TicketStream,
    testing::Values(
        Case{"EmptyTicketFeedsSixAndCuts", request(Json::object()), kStart + feeds(6) + " 1D 56 01"},
        Case{"NoCutNoFeedIsOnlyTheHeader", bare(Json::array()), kStart},
        Case{"DrawerAndSpacing", request({{"open_drawer", true}, {"line_spacing", 24}}),
             kStart + " 1B 70 00 19 FA 1B 33 18 1B 32" + feeds(6) + " 1D 56 01"},
        Case{"SpacingZeroHasNoEffect",
             request({{"line_spacing", 0}, {"lines", {{{"cut", true}, {"text", ""}}}}}),
             kStart + feeds(6) + " 1D 56 01" + feeds(6) + " 1D 56 01"},
        Case{"SpacingNegativeHasNoEffect", request({{"line_spacing", -5}, {"trailing_feed", 1}}),
             kStart + " 0A 1D 56 01"},
        Case{"Spacing256HasNoEffect", request({{"line_spacing", 256}, {"trailing_feed", 1}}),
             kStart + " 0A 1D 56 01"},
        Case{"Spacing255IsInForce", request({{"line_spacing", 255}, {"trailing_feed", 1}}),
             kStart + " 1B 33 FF 1B 32 0A 1D 56 01"},
        Case{"CutLineIgnoresItsText",
             request({{"trailing_feed", 3}, {"cut", false}, {"lines", {{{"text", "x"}, {"cut", true}}}}}),
             kStart + " 0A 0A 0A 1D 56 01 0A 0A 0A"},
        Case{
            "CutLineRestoresSpacing",
            request({{"trailing_feed", 2}, {"line_spacing", 24}, {"lines", {{{"text", ""}, {"cut", true}}}}}),
            kStart + " 1B 33 18 1B 32 0A 0A 1D 56 01 1B 33 18 1B 32 0A 0A 1D 56 01"},
        Case{"BoldDoubleHeightText", bare({{{"text", "Total"}, {"double_height", true}, {"bold", true}}}),
             kStart + " 1B 61 00 1D 21 01 1B 45 01 54 6F 74 61 6C 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"CentredDoubleWidthReverse",
             bare({{{"text", "A"}, {"center", true}, {"double_width", true}, {"reverse", true}}}),
             kStart + " 1B 61 01 1D 21 10 1D 42 01 41 0A 1D 42 00 1B 45 00 1D 21 00 1B 61 00"},
        Case{"DoubleHeightAndWidth", bare({{{"text", "A"}, {"double_height", true}, {"double_width", true}}}),
             kStart + " 1B 61 00 1D 21 11 41 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"TextInCodePage858", bare({{{"text", "Añó €✓"}}}),
             kStart + " 1B 61 00 41 A4 A2 20 D5 3F 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"ControlCharactersPassThrough",
             bare({{{"text",
                     "a\x1b"
                     "b\n"}}}),
             kStart + " 1B 61 00 61 1B 62 0A 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"EmptyTextIsABlankLine", bare({{{"text", ""}}}),
             kStart + " 1B 61 00 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"QrWinsOverText", bare({{{"text", "no"}, {"qr", "ABC"}}}),
             kStart + " 1B 61 01 " + kQrSetup +
                 " 1D 28 6B 06 00 31 50 30 41 42 43 1D 28 6B 03 00 31 51 30 0A 1B 61 00"},
        Case{"CutWinsOverQr", bare({{{"text", ""}, {"qr", "ABC"}, {"cut", true}}}), kStart + " 1D 56 01"},
        Case{"EmptyQrPrintsTheText", bare({{{"text", "x"}, {"qr", ""}}}),
             kStart + " 1B 61 00 78 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"QrDataIsSevenBit", bare({{{"text", ""}, {"qr", "ñ"}}}),
             kStart + " 1B 61 01 " + kQrSetup +
                 " 1D 28 6B 05 00 31 50 30 43 31 1D 28 6B 03 00 31 51 30 0A 1B 61 00"},
        Case{"ImageInBandsOf24Rows", bare({image_line(16, 30, 60)}),
             kStart + " 1B 61 01 1D 76 30 00 02 00 18 00" + counting_bytes(48) + " 1D 76 30 00 02 00 06 00" +
                 counting_bytes(12, 48) + " 1B 61 00"},
        Case{"ImageNotAMultipleOf8PrintsNothing", bare({image_line(12, 1, 2), {{"text", "x"}}}),
             kStart + " 1B 61 00 78 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"ImageWithWrongBitsPrintsNothing", bare({image_line(16, 30, 59)}), kStart},
        Case{"ImageOfZeroRowsPrintsNothing", bare({image_line(8, 0, 0)}), kStart},
        Case{"NullImageIsAbsent", bare({{{"text", "x"}, {"image", nullptr}}}),
             kStart + " 1B 61 00 78 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"Ean13", bare({{{"text", ""}, {"barcode", "4006381333931"}, {"barcode_format", "ean13"}}}),
             kStart + " " + kBarSetup + " 1D 6B 43 0D " + kDigits13 + " 0A 1B 61 00"},
        Case{"Ean13InCapitalsIsCode128",
             bare({{{"text", ""}, {"barcode", "4006381333931"}, {"barcode_format", "EAN13"}}}),
             kStart + " " + kBarSetup + " 1D 6B 49 0F 7B 42 " + kDigits13 + " 0A 1B 61 00"},
        Case{"NoFormatIsCode128", bare({{{"text", ""}, {"barcode", "4006381333931"}}}),
             kStart + " " + kBarSetup + " 1D 6B 49 0F 7B 42 " + kDigits13 + " 0A 1B 61 00"},
        Case{"Ean13WithElevenDigitsIsCode128",
             bare({{{"text", ""}, {"barcode", "12345678901"}, {"barcode_format", "ean13"}}}),
             kStart + " " + kBarSetup + " 1D 6B 49 0D 7B 42 31 32 33 34 35 36 37 38 39 30 31 0A 1B 61 00"},
        Case{"Code128Text", bare({{{"text", ""}, {"barcode", "ABC-123"}}}),
             kStart + " " + kBarSetup + " 1D 6B 49 09 7B 42 41 42 43 2D 31 32 33 0A 1B 61 00"},
        Case{"NonAsciiFailsTheEanTest",
             bare({{{"text", ""}, {"barcode", "ñ2345678901"}, {"barcode_format", "ean13"}}}),
             kStart + " " + kBarSetup + " 1D 6B 49 0E 7B 42 43 31 32 33 34 35 36 37 38 39 30 31 0A 1B 61 00"},
        Case{"EmptyBarcodePrintsTheText", bare({{{"text", "x"}, {"barcode", ""}}}),
             kStart + " 1B 61 00 78 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"ArrayFormLine", bare(Json::array({Json::array({"Total", true})})),
             kStart + " 1B 61 00 1B 45 01 54 6F 74 61 6C 0A 1B 45 00 1D 21 00 1B 61 00"},
        Case{"ArrayFormRequest",
             Json::array({{{"kind", "system"}, {"queue", "q"}}, Json::array(), false, true, 0, nullptr}),
             kStart + " 1B 70 00 19 FA"}),
    test::CaseName());

// In the array form a null in the third place is refused rather than taken as absent, unlike a
// null image in an object line.
TEST(TicketStream, NullCutInArrayFormIsRefused) {
  ThermalPrintRequest req;
  auto r = read_value(Json::array({{{"kind", "system"}, {"queue", "q"}}, Json::array(), nullptr}), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: unit value, expected a boolean");
}

// Array fields after the lines may be left off. The missing ones take the defaults, six feeds and
// a cut.
TEST(TicketStream, ArrayFormWithTwoFieldsTakesTheDefaults) {
  ThermalPrintRequest req;
  ASSERT_TRUE(read_value(Json::array({{{"kind", "system"}, {"queue", "q"}}, Json::array()}), req));
  EXPECT_EQ(to_hex(encode_ticket(req)), kStart + feeds(6) + " 1D 56 01");
}

// Counts that do not fit their ESC/POS fields: the line is left out instead of being sent with a
// wrapped count that would make the printer read data as commands.
std::size_t encoded_size(const Json& line) {
  ThermalPrintRequest req;
  EXPECT_TRUE(read_value(bare(Json::array({line})), req));
  // Subtracting kStart's 5 bytes leaves only the line's bytes, so 0 means the line was left out.
  return encode_ticket(req).size() - 5;
}

TEST(TicketLimits, Code128DataUpTo253BytesIsSent) {
  // 12 setup bytes, 6 bytes of command, length and 7B 42, then the data and 0A 1B 61 00. The
  // length byte is data plus 2: 253 gives 255, while 254 would need 256.
  EXPECT_EQ(encoded_size({{"text", ""}, {"barcode", std::string(253, 'A')}}), 12 + 6 + 253 + 4);
  EXPECT_EQ(encoded_size({{"text", ""}, {"barcode", std::string(254, 'A')}}), 0u);
}

TEST(TicketLimits, QrDataUpTo65532BytesIsSent) {
  // 3 centring bytes, 25 setup bytes, an 8-byte store command, the data, an 8-byte print command
  // and 4 closing bytes. The length is data plus 3, so 65532 gives 65535 and 65533 would need
  // 65536.
  EXPECT_EQ(encoded_size({{"text", ""}, {"qr", std::string(65532, 'A')}}), 3 + 25 + 8 + 65532 + 8 + 4);
  EXPECT_EQ(encoded_size({{"text", ""}, {"qr", std::string(65533, 'A')}}), 0u);
}

TEST(TicketLimits, ImageRowsUpTo65535BytesAreSent) {
  auto line = [](std::uint64_t width) {
    return Json{{"text", ""},
                {"image", {{"width", width}, {"height", 1}, {"bits", Json(std::vector<int>(width / 8, 0))}}}};
  };
  // Width 524280 is 65535 bytes per row, the most the two-byte width field holds. 524288 would be
  // 65536, and the line is dropped.
  EXPECT_EQ(encoded_size(line(524280)), 3 + 8 + 65535 + 3);
  EXPECT_EQ(encoded_size(line(524288)), 0u);
}

TEST(TicketLimits, TrailingFeedAbove255IsRefusedWhenRead) {
  ThermalPrintRequest req;
  // 255 is read, 256 is refused when read with its own text, and so is the largest u64.
  EXPECT_TRUE(read_value(request({{"trailing_feed", 255}}), req));
  auto r = read_value(request({{"trailing_feed", 256}}), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid value: integer `256`, expected at most 255 line feeds");
  r = read_value(request({{"trailing_feed", 18446744073709551615ull}}), req);
  ASSERT_FALSE(r);
}

// Width 64 is 8 bytes per row, and 8 times 2^61 is 2^64, which wraps to 0. That equals the empty
// bits array's length, so a check on the wrapped product would accept the image.
TEST(TicketLimits, ImageSizeProductOverflowIsAMismatch) {
  // 2^61 rows of one byte times 8 would wrap to a small number in 64 bits.
  EXPECT_EQ(
      encoded_size({{"text", ""},
                    {"image", {{"width", 64}, {"height", 2305843009213693952ull}, {"bits", Json::array()}}}}),
      0u);
}

}  // namespace
}  // namespace kurlo::printer
