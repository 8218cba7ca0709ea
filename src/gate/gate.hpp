// Gate, door and turnstile relays: a short hex pulse over TCP or a serial port, then a hold time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::gate {

// The hold only delays the answer (the relay times its own pulse) while every window waits, so
// longer holds are cut to this.
inline constexpr std::uint64_t kMaxPulseMs = 10'000;

struct GateTarget {
  std::string transport;  // "tcp" or "serial"
  std::optional<std::string> port;
  std::uint32_t baud = 9600;
  std::optional<std::string> host;
  std::uint16_t tcp_port = 5000;
  std::uint64_t pulse_ms = 600;
  std::string payload;
};

Status read_value(const Json& j, GateTarget& out);

// Leaves out every character of the Unicode White_Space set.
std::string strip_whitespace(std::string_view text);

// The pair of bytes at `at` of the stripped payload as one byte, or the refusal text.
Result<std::uint8_t> parse_hex_pair(std::string_view stripped, std::size_t at);

// The pulse bytes of a payload, or the refusal text.
Result<std::vector<std::uint8_t>> decode_payload(std::string_view payload);

// The relay's device, named as the printers' (printer/device_key.hpp), so that a relay and a printer
// on one address or port are one device; none when the target names no relay.
std::optional<std::string> device_key(const GateTarget& target);

// open_gate: "Puerta abierta en {}:{}" / "Puerta abierta por {}", or the first failure's text.
Result<std::string> pulse_gate(const GateTarget& target);

}  // namespace kurlo::gate
