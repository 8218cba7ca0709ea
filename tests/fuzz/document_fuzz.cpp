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

void print_dropped(DocumentJob job) {
  job.copies = 1;
  (void)print_pdf_pages(KURLO_BINARY_DIR, job,
                        [](const std::string&) { return std::make_unique<DroppingDevice>(); });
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
// Usage: fuzz_document [-max_total_time=SECONDS] [-seed=N] FILE_OR_DIR...
int main(int argc, char** argv) {
  double seconds = 0;
  unsigned seed = 1;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("-max_total_time="))
      seconds = std::stod(std::string(a.substr(16)));
    else if (a.starts_with("-seed="))
      seed = unsigned(std::stoul(std::string(a.substr(6))));
    else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) {
        std::ifstream in(e.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else {
      std::ifstream in(std::string(a), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& s : seeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  if (seeds.empty()) seeds.emplace_back("{}");

  std::mt19937 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  static constexpr char kTokens[][12] = {
      "\"",           "{",     "}",       "[",          "]",         ",",          ":",
      "null",         "true",  "-1",      "65536",      "=",         "==",         "\\n",
      "\\u0000",      "%PDF-", "JVBERi0", "\"system\"", "\"queue\"", "\"copies\"", "\"title\"",
      "\"pdfBase64\""};
  unsigned long runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = input.empty() ? 0 : rng() % (input.size() + 1);
      switch (rng() % 5) {
        case 0:
          if (!input.empty() && at < input.size()) input[at] = char(rng());
          break;
        case 1:
          if (at < input.size()) input.erase(at, 1 + rng() % 16);
          break;
        case 2:
          input.insert(at, kTokens[rng() % std::size(kTokens)]);
          break;
        case 3:
          input.insert(at, 1, char(rng()));
          break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            const std::size_t from = rng() % other.size();
            input.insert(at, other.substr(from, 1 + rng() % 64));
          }
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("fuzz_document: %zu seeds, %lu mutated runs\n", seeds.size(), runs);
  return 0;
}
#endif
