/*
 * Turns a GateTarget read from JSON into a relay pulse. The payload text loses its Unicode white
 * space, is decoded two hex digits at a time into bytes, and goes out over TCP or a serial port
 * through the printer transport. The answer is then held back for the pulse time, capped at
 * kMaxPulseMs. The first failing step ends the call with its refusal text from messages.hpp.
 * device_key names the relay the same way the printers are named, so a relay and a printer on one
 * address or port share a key.
 */
#include "gate/gate.hpp"

#include <algorithm>
#include <thread>

#include "gate/messages.hpp"
#include "printer/device_key.hpp"
#include "printer/transport.hpp"

namespace kurlo::gate {
namespace {

// Length of the UTF-8 sequence that starts with b; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char b) {
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start sequences; a stray continuation byte or
  // 0xF8–0xFF falls through to 1 and stands alone.
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Status read_value(const Json& j, GateTarget& out) {
  // Built once on first use; port and host go through nullable, so they can stay empty, while
  // baud, tcpPort and pulseMs fall back to the same values as the struct's initialisers.
  static const auto record = Record<GateTarget>("GateTarget")
                                 .field("transport", &GateTarget::transport)
                                 .nullable("port", &GateTarget::port)
                                 .field("baud", &GateTarget::baud, 9600)
                                 .nullable("host", &GateTarget::host)
                                 .field("tcpPort", &GateTarget::tcp_port, 5000)
                                 .field("pulseMs", &GateTarget::pulse_ms, 600)
                                 .field("payload", &GateTarget::payload);
  return record.read(j, out);
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = sequence_length(b0);
    // False when the sequence would run past the end of the text, so the loop below never reads
    // out of range.
    bool whole = i + len <= text.size();
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for len 2, 0x0F for len 3, 0x07 for len
    // 4.
    char32_t c = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (std::size_t k = 1; whole && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      // A non-continuation byte ends the loop; the half-built c is then never used, because whole
      // is false.
      whole = is_continuation(b);
      c = (c << 6) | (b & 0x3F);
    }
    // A broken sequence copies only its lead byte and resumes at the next byte, so E3 41 keeps E3
    // and then reads 41 as 'A'.
    if (!whole) len = 1;
    // Malformed bytes are always kept and only whole white space characters go: "A1 B2" becomes
    // "A1B2", and C2 A0 (U+00A0) is removed too.
    if (!(whole && is_white_space(c))) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

Result<std::uint8_t> parse_hex_pair(std::string_view s, std::size_t at) {
  // Needs at + 1 < s.size(); decode_payload ensures this by refusing an odd length.
  const int high = hex_digit(static_cast<unsigned char>(s[at]));
  const int low = hex_digit(static_cast<unsigned char>(s[at + 1]));
  if (high >= 0 && low >= 0) return static_cast<std::uint8_t>(high * 16 + low);
  // Show whole characters: widen the pair to the start and end of the characters it touches.
  std::size_t from = at;
  while (from > 0 && is_continuation(static_cast<unsigned char>(s[from]))) --from;
  std::size_t to = at + 2;
  while (to < s.size() && is_continuation(static_cast<unsigned char>(s[to]))) ++to;
  return fail(msg::not_a_hex_byte(s.substr(from, to - from)));
}

Result<std::vector<std::uint8_t>> decode_payload(std::string_view payload) {
  const std::string s = strip_whitespace(payload);
  // Also reached by a payload made only of white space.
  if (s.empty()) return fail(std::string(msg::kEmptyPulse));
  // The count is in bytes, so a non-ASCII character either makes it odd or later fails as not a
  // hex byte.
  if (s.size() % 2 != 0) return fail(std::string(msg::kOddDigits));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(s.size() / 2);
  for (std::size_t at = 0; at < s.size(); at += 2) {
    auto b = parse_hex_pair(s, at);
    if (!b) return fail(b.error());
    bytes.push_back(*b);
  }
  return bytes;
}

std::optional<std::string> device_key(const GateTarget& target) {
  // The transport comparison is exact and case-sensitive; an unknown transport and a missing host
  // or port all give nullopt.
  if (target.transport == "tcp" && target.host) return printer::tcp_device_key(*target.host, target.tcp_port);
  if (target.transport == "serial" && target.port) return printer::serial_device_key(*target.port);
  return std::nullopt;
}

Result<std::string> pulse_gate(const GateTarget& target) {
  // The payload is decoded before the transport is checked, so a bad payload is reported even when
  // the host or port is missing.
  auto bytes = decode_payload(target.payload);
  if (!bytes) return fail(bytes.error());

  std::string reply;
  if (target.transport == "tcp") {
    if (!target.host) return fail(std::string(msg::kMissingHost));
    if (auto sent = printer::send_tcp(*target.host, target.tcp_port, *bytes); !sent)
      return fail(sent.error());
    reply = msg::opened_tcp(*target.host, target.tcp_port);
  } else if (target.transport == "serial") {
    if (!target.port) return fail(std::string(msg::kMissingPort));
    if (auto sent = printer::send_serial(*target.port, target.baud, *bytes); !sent) return fail(sent.error());
    reply = msg::opened_serial(*target.port);
  } else {
    return fail(msg::unknown_transport(target.transport));
  }
  // Blocks the calling thread and happens only after a successful send; pulse_ms 30000 waits 10000
  // ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(target.pulse_ms, kMaxPulseMs)));
  return reply;
}

}  // namespace kurlo::gate
