// The percent-encode sets of the URL rules, and percent-decoding.
#include <cstddef>
#include <string>

#include "common/ascii.hpp"
#include "common/url.hpp"

namespace kurlo {
namespace {

// Each set grows from a smaller one: query to special-query, and query to path to userinfo to
// component. Fragment stands apart. Controls, DEL and every non-ASCII byte are in all sets.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::kC0Control) return false;
  if (set == EncodeSet::kFragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::kQuery) return query;
  if (set == EncodeSet::kSpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::kPath) return path;
  bool userinfo =
      path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::kUserinfo) return userinfo;
  return userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

}  // namespace

// Bytes in the set become "%" plus two uppercase hex digits, so a space under kQuery becomes "%20"
// and byte 0xE9 becomes "%E9". Other bytes are copied unchanged.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  percent_encode_append(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" not followed by two hex digits stays as literal text, so "%zz" and a trailing "%4" are
    // kept. Decoding is one pass, so "%2541" yields "%41".
    if (text[i] == '%' && i + 2 < text.size() && ascii::is_hex(text[i + 1]) && ascii::is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kurlo
