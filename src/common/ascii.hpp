// ASCII character tests, independent of the locale, for the URL rules.
#pragma once

#include <algorithm>
#include <string_view>

namespace kurlo::ascii {

// Only A–Z and a–z count; bytes of other scripts are never letters here.
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only after is_hex: 'b' or 'B' gives 11, while a non-hex letter such as 'g' yields 16.
inline int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// Only A–Z are folded, so non-ASCII bytes must match exactly, and texts of different lengths never
// match.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

}  // namespace kurlo::ascii
