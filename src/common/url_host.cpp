// Hosts by the URL rules: domains (ASCII only), IPv4 addresses in every form browsers read,
// IPv6 addresses with embedded IPv4, and the opaque hosts of other schemes.
#include "common/url_host.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/ascii.hpp"
#include "common/messages.hpp"

namespace kurlo {
namespace {

using ascii::hex_value;
using ascii::is_digit;
using ascii::is_hex;
using ascii::to_lower;

constexpr char kEnd = '\0';

// These characters delimit a host in URL syntax. They are refused in opaque hosts, and in domains
// after decoding.
bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse control bytes, DEL and "%". These can only appear here after
// percent-decoding, for example from "%25".
bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Value of one dotted part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
// Values beyond 2^32 saturate; the caller refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // A lone "0" stays decimal. "0x" with no digits leaves an empty string whose loop never runs, so
  // it reads as 0.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  // Clamping at 2^40 keeps value * 16 well inside 64 bits, and the clamped value is above every
  // limit parse_ipv4 accepts.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : input) {
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      d = c - '0';
    else
      return std::nullopt;
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                    kCap);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Looks at the last label, ignoring one trailing empty label. The host is treated as IPv4 if that
// label is all digits or a valid IPv4 number, so "1.2.3." checks "3" and "foo.0x" checks "0x".
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host_char(c)) return fail(msg::forbidden_host_char(c));
  // Only controls and non-ASCII bytes are percent-encoded; everything else that passed the check
  // is kept.
  return percent_encode(input, EncodeSet::kC0Control);
}

}  // namespace

Result<ParsedHost> parse_host_kind(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail(std::string(msg::kUnclosedIpv6));
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(v6.error());
    return ParsedHost{"[" + serialize_ipv6(*v6) + "]", HostKind::kIpv6};
  }
  if (!special) {
    auto opaque = parse_opaque_host(input);
    if (!opaque) return fail(opaque.error());
    return ParsedHost{*opaque, opaque->empty() ? HostKind::kEmpty : HostKind::kOpaque};
  }
  // Decoding comes first, so "%41" ends up as "a", and an encoded "/" is caught by the
  // forbidden-character check below.
  std::string domain = percent_decode(input);
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(std::string(msg::kNonAsciiHost));
    // Lowercasing here makes "EXAMPLE.com" and "example.com" serialise the same.
    ascii.push_back(to_lower(c));
  }
  if (ascii.empty()) return fail(std::string(msg::kEmptyHost));
  for (char c : ascii)
    if (is_forbidden_domain_char(c)) return fail(msg::forbidden_host_char(c));
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return fail(v4.error());
    return ParsedHost{serialize_ipv4(*v4), HostKind::kIpv4};
  }
  return ParsedHost{std::move(ascii), HostKind::kDomain};
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is dropped, so "1.2.3.4." has four parts. Empty inner parts such as in "1..2"
  // fail to parse below.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(std::string(msg::kInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(std::string(msg::kInvalidIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(std::string(msg::kInvalidIpv4));
  // The last part fills the bytes the others leave, so with n parts it must be below 2^(8*(5-n)).
  // That is 2^32 for one part, 2^24 for two and 256 for four.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(msg::kInvalidIpv4));
  std::uint64_t address = numbers.back();
  // Earlier parts go into the top bytes in order. For example "192.168.1" gives 192<<24 + 168<<16
  // + 1, written as 192.168.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // compress holds the piece index just after "::". Pieces after it are written from there and
  // moved to the end afterwards.
  std::optional<int> compress;
  std::size_t p = 0;
  // at() answers '\0' past the end, which matches no ':', '.', hex digit or digit, so lookahead
  // needs no bounds checks.
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEnd; };
  auto bad = [] { return fail(std::string(msg::kInvalidIpv6)); };
  // A leading ":" must be part of "::". Piece 0 stays zero and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read per piece; a fifth digit is then refused as an unexpected
    // character.
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // A "." means the digits just read start an embedded IPv4 address, so p rewinds to reread
      // them as decimal. That address needs two pieces, hence piece at most 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return bad();
        }
        if (!is_digit(at(p))) return bad();
        while (is_digit(at(p))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          // A leading zero followed by more digits is refused, so "01" fails while "0" is
          // accepted.
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return bad();
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
        // Each pair of decimal numbers fills one piece, so "1.2" gives 1*0x100+2 = 0x0102.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return bad();
    } else if (p < input.size()) {
      return bad();
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // "1::2" leaves address[0]=1, address[2]=2, compress=2 and piece=3. The one swap moves
    // address[2] to address[7], giving 1:0:0:0:0:0:0:2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a single zero is never compressed and
    // the first of equal runs wins.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    // The run is maximal, so skipping zeros after "::" ends at the next non-zero piece.
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A run at the start needs both colons. Elsewhere the previous piece already wrote one, so
      // 1:0:0:0:0:0:0:2 gives "1::2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char piece[8];
    // Pieces are lowercase hex without leading zeros, and four digits plus the terminator fit the
    // buffer.
    std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[static_cast<std::size_t>(i)]));
    out += piece;
    if (i != 7) out.push_back(':');
  }
  return out;
}

Result<std::string> parse_host(std::string_view input, bool special) {
  auto host = parse_host_kind(input, special);
  if (!host) return fail(host.error());
  return std::move(host->text);
}

}  // namespace kurlo
