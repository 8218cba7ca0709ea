// Fuzz target for print_document's input: the request reader, the strict base64 decoder and the
// checks, then the PDF itself through the rasteriser library beside the build, onto a device that
// drops the pages. An input that starts with "%PDF-" is also taken as the document itself.
//
// The entry point is libFuzzer's; without libFuzzer, main() below replays the files it is given
// and then mutates them at random until a time limit.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "driver.hpp"
#include "printer/document/document.hpp"
#include "printer/document/pages.hpp"

namespace {

using namespace kurlo::printer;

class DroppingDevice : public PrintDevice {
 public:
  std::pair<int, int> printable_area() override { return {300, 400}; }
  bool start_document(const std::string&) override { return true; }
  bool start_page() override { return true; }
  bool draw(const DeviceBitmap& b) override { return b.pixels != nullptr; }
  void end_page() override {}
  bool end_document() override { return true; }
};

// A short budget keeps each input's time bounded; what the limits answer is tested elsewhere.
constexpr raster::Budget kFuzzBudget{std::chrono::seconds(2), std::chrono::seconds(5),
                                     std::size_t(1536) << 20};

void print_dropped(DocumentJob job) {
  job.copies = 1;
  (void)print_pdf_pages(
      KURLO_BINARY_DIR, job, [](const std::string&) { return std::make_unique<DroppingDevice>(); },
      kFuzzBudget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with("%PDF-")) {
    print_dropped(DocumentJob{"fuzz", std::vector<std::uint8_t>(data, data + size), "fuzz", 1});
    return 0;
  }
  (void)decode_base64_strict(text);
  (void)sanitize_document_name(text);
  auto json = kurlo::parse_json(text);
  if (!json) return 0;
  DocumentPrintRequest req;
  if (!read_value(*json, req)) return 0;
  auto job = validate_document_request(req);
  if (job) print_dropped(std::move(*job));
  return 0;
}

#ifndef KURLO_LIBFUZZER
int main(int argc, char** argv) {
  static constexpr std::string_view kTokens[] = {
      "\"",           "{",     "}",       "[",          "]",         ",",          ":",
      "null",         "true",  "-1",      "65536",      "=",         "==",         "\\n",
      "\\u0000",      "%PDF-", "JVBERi0", "\"system\"", "\"queue\"", "\"copies\"", "\"title\"",
      "\"pdfBase64\""};
  return kurlo::fuzz::run_driver(argc, argv, {"fuzz_document", "{}", kTokens}, LLVMFuzzerTestOneInput);
}
#endif
