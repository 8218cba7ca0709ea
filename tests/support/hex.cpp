/*
 * Converts between bytes and text hex. to_hex writes each byte as two upper-case digits with
 * single spaces between bytes, and from_hex reads digits back in pairs.
 */
#include "support/hex.hpp"

#include <stdexcept>

namespace kurlo::test {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte, which is one more than the output needs.
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 when none is waiting. A space may split a pair, so "1
  // B" also reads as 0x1B.
  int high = -1;
  for (char c : hex) {
    // Only spaces and newlines are skipped; a tab or any other character throws.
    if (c == ' ' || c == '\n') continue;
    int v = value(c);
    if (v < 0) throw std::invalid_argument("not hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A digit left without its partner, as in "1B4", throws.
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

}  // namespace kurlo::test
