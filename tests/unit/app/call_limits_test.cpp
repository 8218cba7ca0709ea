// The largest calls that the shell's commands take pass the call barrier with the application's
// limits: a document of the largest size the printer takes, and tickets and raw jobs that carry a
// whole receipt as a raster image.
#include <gtest/gtest.h>

#include <string>

#include "app/dispatch.hpp"
#include "printer/document/document.hpp"
#include "shell/page_call.hpp"

namespace kurlo::app {
namespace {

// A whole receipt drawn as one image, as web points of sale often print: a receipt printer's full
// width (576 dots) and 6000 rows, every byte 255, the longest text.
Json receipt_bits() { return Json(std::vector<int>(576 / 8 * 6000, 255)); }

// Base64 of the largest length the printer takes, in lines of 76 characters as mail and many
// encoders write it; the line breaks count towards the length.
std::string largest_base64() {
  std::string text;
  text.reserve(printer::MAX_PDF_BASE64_LEN);
  while (text.size() < printer::MAX_PDF_BASE64_LEN) {
    const std::size_t line = std::min<std::size_t>(76, printer::MAX_PDF_BASE64_LEN - text.size());
    text.append(line, 'Q');
    if (text.size() + 2 <= printer::MAX_PDF_BASE64_LEN) text += "\r\n";
  }
  return text;
}

struct Case {
  const char* what;
  std::string command;
  Json args;
};

TEST(CallLimits, TheLargestCallsOfTheCommandsPassTheBarrier) {
  const Json network = {{"kind", "network"}, {"host", "192.168.1.50"}, {"port", 9100}};
  std::vector<int> raster = {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 72, 0, 0x70, 0x17};
  const auto bits = receipt_bits();
  raster.insert(raster.end(), bits.begin(), bits.end());
  Json lines =
      Json::array({Json{{"text", ""}, {"image", {{"width", 576}, {"height", 6000}, {"bits", bits}}}}});
  for (int i = 0; i < 200; ++i) lines.push_back({{"text", "1 x Café con leche grande           € 2,50"}});
  const Case cases[] = {
      {"a document of the largest size",
       "print_document",
       {{"request",
         {{"target", {{"kind", "system"}, {"queue", "Oficina"}}},
          {"pdfBase64", largest_base64()},
          {"title", std::string(80, 'T')},
          {"copies", 5}}}}},
      {"a raw job of a receipt image", "print_raw", {{"target", network}, {"data", raster}}},
      {"a ticket with a receipt image",
       "print_thermal",
       {{"request", {{"target", network}, {"lines", lines}}}}},
  };
  for (const auto& c : cases) {
    const std::string text = c.args.dump();
    auto fits = shell::check_call_size(c.command, text.size(), kCallLimits);
    EXPECT_TRUE(fits.has_value()) << c.what << ": " << fits.error();
    auto parsed = shell::parse_arguments(c.command, text);
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.args) << c.what;
  }
  // They need the application's rows: the framework's default would refuse them.
  for (const auto& c : cases)
    EXPECT_FALSE(shell::check_call_size(c.command, c.args.dump().size(), {}).has_value()) << c.what;
}

}  // namespace
}  // namespace kurlo::app
