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
#include "driver.hpp"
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
int main(int argc, char** argv) {
  static constexpr std::string_view kTokens[] = {"\"",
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
  // The first byte picks the target; mutations leave it alone.
  return kurlo::fuzz::run_driver(argc, argv, {"fuzz_ticket_gate", "t{}", kTokens, 1}, LLVMFuzzerTestOneInput);
}
#endif
