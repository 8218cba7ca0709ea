// Fuzz target for what pages send to print_thermal and open_gate: the JSON readers of the ticket
// and gate records, the ticket encoder and the gate's payload decoding. Nothing is sent anywhere.
// The first byte picks the reader: 'g' a GateTarget, anything else a ThermalPrintRequest; the
// raw bytes also go through the code page and white-space helpers.
//
// The entry point is libFuzzer's; without libFuzzer, main() below replays the files it is given
// and then mutates them at random until a time limit.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "gate/gate.hpp"
#include "printer/escpos/cp858.hpp"
#include "printer/escpos/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kurlo::printer::encode_cp858(text);
  (void)kurlo::gate::strip_whitespace(text);
  if (text.empty()) return 0;
  auto json = kurlo::parse_json(text.substr(1));
  if (!json) return 0;
  if (text[0] == 'g') {
    kurlo::gate::GateTarget target;
    if (read_value(*json, target)) (void)kurlo::gate::decode_payload(target.payload);
    return 0;
  }
  kurlo::printer::ThermalPrintRequest request;
  if (read_value(*json, request)) {
    const auto stream = kurlo::printer::encode_ticket(request);
    // Header, then at most the feeds and cut of the end: a stream can never be shorter.
    if (stream.size() < 5) throw std::logic_error("ticket without its header");
  }
  return 0;
}

#ifndef KURLO_LIBFUZZER
// Usage: fuzz_ticket_gate [-max_total_time=SECONDS] [-seed=N] FILE_OR_DIR...
int main(int argc, char** argv) {
  double seconds = 0;
  unsigned seed = 1;
  std::vector<std::string> seeds;
  auto load = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("-max_total_time=")) {
      seconds = std::stod(std::string(a.substr(16)));
    } else if (a.starts_with("-seed=")) {
      seed = static_cast<unsigned>(std::stoul(std::string(a.substr(6))));
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) load(e.path());
    } else {
      load(std::string(a));
    }
  }
  for (const auto& s : seeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  if (seeds.empty()) seeds.emplace_back("t{}");

  std::mt19937 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  static constexpr const char* kTokens[] = {"\"",
                                            "{",
                                            "}",
                                            "[",
                                            "]",
                                            ",",
                                            ":",
                                            "null",
                                            "true",
                                            "false",
                                            "-1",
                                            "0",
                                            "255",
                                            "256",
                                            "65536",
                                            "18446744073709551615",
                                            "1.5",
                                            "\"ean13\"",
                                            "\"qr\"",
                                            "\"barcode\"",
                                            "\"image\"",
                                            "\"cut\"",
                                            "\"bits\"",
                                            "\"width\"",
                                            "\"height\"",
                                            "\"text\"",
                                            "\"trailing_feed\"",
                                            "\"line_spacing\"",
                                            "\"payload\"",
                                            "\"transport\"",
                                            "\"tcp\"",
                                            "\"serial\"",
                                            "\"pulseMs\"",
                                            "\\u00a0",
                                            "\\u3000",
                                            "é",
                                            "€",
                                            "😀",
                                            "0g",
                                            "+F"};
  unsigned long runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = input.empty() ? 0 : 1 + rng() % input.size();
      switch (rng() % 5) {
        case 0:
          if (at < input.size()) input[at] = static_cast<char>(rng());
          break;
        case 1:
          if (at < input.size()) input.erase(at, 1 + rng() % 16);
          break;
        case 2:
          input.insert(std::min(at, input.size()), kTokens[rng() % std::size(kTokens)]);
          break;
        case 3:
          input.insert(std::min(at, input.size()), 1, static_cast<char>(rng()));
          break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          if (other.size() > 1) {
            const std::size_t from = 1 + rng() % (other.size() - 1);
            input.insert(std::min(at, input.size()), other.substr(from, 1 + rng() % 64));
          }
        }
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ++runs;
  }
  std::printf("fuzz_ticket_gate: %zu seeds, %lu mutated runs\n", seeds.size(), runs);
  return 0;
}
#endif
