/*
 * Converts UTF-8 text to single-byte code page 858 for the printer. append_cp858 walks the text
 * with next_char, keeps code points below 0x80 as they are and looks up every other code point in
 * kReverse, a table sorted by code point and built at compile time from kCp858UpperHalf; a
 * character with no byte in the table becomes 0x3F.
 */
#include "printer/escpos/cp858.hpp"

#include <algorithm>

namespace kurlo::printer {

namespace {

struct Reverse {
  char32_t code;
  std::uint8_t byte;
};

// Pairs each of the 128 upper-half code points with its byte, 0x80 + i, and sorts by code point so
// byte_for can binary-search it.
constexpr auto kReverse = [] {
  std::array<Reverse, 128> r{};
  for (std::size_t i = 0; i < 128; ++i) r[i] = {kCp858UpperHalf[i], static_cast<std::uint8_t>(0x80 + i)};
  std::sort(r.begin(), r.end(), [](const Reverse& a, const Reverse& b) { return a.code < b.code; });
  return r;
}();

std::uint8_t byte_for(char32_t c) {
  auto it = std::lower_bound(kReverse.begin(), kReverse.end(), c,
                             [](const Reverse& r, char32_t v) { return r.code < v; });
  return it != kReverse.end() && it->code == c ? it->byte : 0x3F;
}

// Decodes one UTF-8 sequence at text[i]; a malformed sequence counts as one character of one byte.
char32_t next_char(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80             ? 1
                    : (b0 & 0xE0) == 0xC0 ? 2
                    : (b0 & 0xF0) == 0xE0 ? 3
                    : (b0 & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (len == 1) {
    ++i;
    return b0;
  }
  // Only one byte is consumed on a bad or truncated sequence, so any continuation bytes after it
  // are then read one by one, each giving 0xFFFD.
  if (len == 0 || i + len > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 80 decodes to 0, below kMin[2] = 0x80, so it is rejected as overlong.
  if (c < kMin[len] || c > 0x10FFFF) {  // overlong or out of range
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

}  // namespace

void append_cp858(std::string_view utf8, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = next_char(utf8, i);
    out.push_back(c < 0x80 ? static_cast<std::uint8_t>(c) : byte_for(c));
  }
}

std::vector<std::uint8_t> encode_cp858(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  // Each character consumes at least one input byte and writes exactly one output byte, so the
  // input size is an upper bound.
  out.reserve(utf8.size());
  append_cp858(utf8, out);
  return out;
}

}  // namespace kurlo::printer
