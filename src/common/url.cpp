#include "common/url.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace kurlo {

namespace msg {
constexpr std::string_view kMissingScheme = "dirección relativa sin dirección base";
constexpr std::string_view kMissingHost = "falta el host";
constexpr std::string_view kEmptyHost = "el host está vacío";
constexpr std::string_view kInvalidPort = "puerto inválido";
constexpr std::string_view kPortOutOfRange = "el puerto está fuera de rango";
constexpr std::string_view kInvalidIpv4 = "dirección IPv4 inválida";
constexpr std::string_view kInvalidIpv6 = "dirección IPv6 inválida";
constexpr std::string_view kUnclosedIpv6 = "dirección IPv6 sin cerrar";
constexpr std::string_view kNonAsciiHost = "host con caracteres no ASCII (no admitido)";
inline std::string forbidden_host_char(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return std::string("carácter de control ") + code + " no permitido en el host";
  }
  return std::string("carácter «") + c + "» no permitido en el host";
}
}  // namespace msg

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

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

bool is_forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// "c:" or "c|"
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Value of one dotted part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
// Values beyond 2^32 saturate; the caller refuses them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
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
  return percent_encode(input, EncodeSet::kC0Control);
}

struct ParsedHost {
  std::string text;
  HostKind kind;
};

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
  std::string domain = percent_decode(input);
  std::string ascii;
  ascii.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(std::string(msg::kNonAsciiHost));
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

constexpr char kEof = '\0';

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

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
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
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
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail(std::string(msg::kInvalidIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  auto bad = [] { return fail(std::string(msg::kInvalidIpv6)); };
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
    while (length < 4 && p < input.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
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
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return bad();
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return bad();
          ++p;
        }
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
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char piece[8];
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

// The basic URL parser's state machine, without state overrides (nothing here sets one part of an
// existing URL).
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are dropped.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    input_.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') input_.push_back(c);
  }

  Result<Url> run();

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  // The current character, or kEof past the end (an embedded NUL is told apart by `at_end`).
  char c() const { return at_end() ? kEof : input_[pointer()]; }
  bool at_end() const { return pos_ < 0 || static_cast<std::size_t>(pos_) >= input_.size(); }
  std::size_t pointer() const { return static_cast<std::size_t>(pos_); }
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(pos_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view{};
  }
  std::string_view rest_from_pointer() const {
    return at_end() ? std::string_view{} : std::string_view(input_).substr(pointer());
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool is_slash(char ch) const { return ch == '/' || (special() && ch == '\\'); }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  Status set_host(std::string_view text) {
    auto host = parse_host_kind(text, special());
    if (!host) return fail(host.error());
    url_.host_ = std::move(host->text);
    url_.host_kind_ = host->kind;
    return {};
  }

  std::string input_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t pos_ = 0;
};

Result<Url> UrlParser::run() {
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  for (pos_ = 0;; ++pos_) {
    const bool eof = at_end();
    const char ch = c();
    switch (state) {
      case State::kSchemeStart:
        if (!eof && is_alpha(ch)) {
          buffer.push_back(to_lower(ch));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --pos_;
        }
        break;

      case State::kScheme:
        if (!eof && (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) {
          buffer.push_back(to_lower(ch));
        } else if (!eof && ch == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++pos_;
          } else {
            url_.opaque_path_ = std::string();
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          pos_ = -1;
        }
        break;

      case State::kNoScheme:
        if (!base_ || (base_->opaque_path_ && (eof || ch != '#'))) {
          return fail(std::string(msg::kMissingScheme));
        } else if (base_->opaque_path_ && ch == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state = State::kRelative;
          --pos_;
        } else {
          state = State::kFile;
          --pos_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (!eof && ch == '/' && remaining().starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++pos_;
        } else {
          state = State::kRelative;
          --pos_;
        }
        break;

      case State::kPathOrAuthority:
        if (!eof && ch == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --pos_;
        }
        break;

      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        if (!eof && is_slash(ch)) {
          state = State::kRelativeSlash;
        } else {
          copy_base_authority();
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (!eof && ch == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (!eof && ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (!eof) {
            url_.query_.reset();
            shorten_path();
            state = State::kPath;
            --pos_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (!eof && special() && (ch == '/' || ch == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (!eof && ch == '/') {
          state = State::kAuthority;
        } else {
          copy_base_authority();
          state = State::kPath;
          --pos_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (!eof && ch == '/' && remaining().starts_with('/'))
          ++pos_;
        else
          --pos_;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (eof || (ch != '/' && ch != '\\')) {
          state = State::kAuthority;
          --pos_;
        }
        break;

      case State::kAuthority:
        if (!eof && ch == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url_.password_ : url_.username_,
                                  std::string_view(&b, 1), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (eof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(std::string(msg::kMissingHost));
          pos_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::kHost:
        if (!eof && ch == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(std::string(msg::kMissingHost));
          if (auto r = set_host(buffer); !r) return fail(r.error());
          buffer.clear();
          state = State::kPort;
        } else if (eof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --pos_;
          if (special() && buffer.empty()) return fail(std::string(msg::kMissingHost));
          if (auto r = set_host(buffer); !r) return fail(r.error());
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
          buffer.push_back(ch);
        }
        break;

      case State::kPort:
        if (!eof && is_digit(ch)) {
          buffer.push_back(ch);
        } else if (eof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail(std::string(msg::kPortOutOfRange));
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port)
              url_.port_.reset();
            else
              url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::kPathStart;
          --pos_;
        } else {
          return fail(std::string(msg::kInvalidPort));
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        url_.host_kind_ = HostKind::kEmpty;
        if (!eof && (ch == '/' || ch == '\\')) {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (!eof && ch == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (!eof && ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          } else if (!eof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer()))
              shorten_path();
            else
              url_.segments_.clear();
            state = State::kPath;
            --pos_;
          }
        } else {
          state = State::kPath;
          --pos_;
        }
        break;

      case State::kFileSlash:
        if (!eof && (ch == '/' || ch == '\\')) {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0]))
              url_.segments_.push_back(base_->segments_[0]);
          }
          state = State::kPath;
          --pos_;
        }
        break;

      case State::kFileHost:
        if (eof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --pos_;
          if (is_windows_drive_letter(buffer)) {
            // "file://c:/x" keeps the drive letter as the first path segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            url_.host_kind_ = HostKind::kEmpty;
            state = State::kPathStart;
          } else {
            if (auto r = set_host(buffer); !r) return fail(r.error());
            if (url_.host_ == "localhost") {
              url_.host_ = std::string();
              url_.host_kind_ = HostKind::kEmpty;
            }
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          if (eof || (ch != '/' && ch != '\\')) --pos_;
        } else if (!eof && ch == '?') {
          url_.query_ = std::string();
          state = State::kQuery;
        } else if (!eof && ch == '#') {
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (!eof) {
          state = State::kPath;
          if (ch != '/') --pos_;
        }
        break;

      case State::kPath:
        if (eof || is_slash(ch) || ch == '?' || ch == '#') {
          bool slash = !eof && is_slash(ch);
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url_.segments_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url_.segments_.push_back(buffer);
          }
          buffer.clear();
          if (!eof && ch == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (!eof && ch == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          percent_encode_append(buffer, std::string_view(&input_[pointer()], 1), EncodeSet::kPath);
        }
        break;

      case State::kOpaquePath:
        if (!eof && ch == '?') {
          url_.query_ = std::string();
          state = State::kQuery;
        } else if (!eof && ch == '#') {
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (!eof && ch == ' ') {
          auto rest = remaining();
          *url_.opaque_path_ += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (!eof) {
          percent_encode_append(*url_.opaque_path_, std::string_view(&input_[pointer()], 1),
                                EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (eof || ch == '#') {
          percent_encode_append(*url_.query_, buffer,
                                special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer.clear();
          if (!eof) {
            url_.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::kFragment:
        if (!eof)
          percent_encode_append(*url_.fragment_, std::string_view(&input_[pointer()], 1),
                                EncodeSet::kFragment);
        break;
    }
    if (pos_ >= 0 && static_cast<std::size_t>(pos_) >= input_.size()) break;
  }
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  auto b = parse(base);
  if (!b) return b;
  return parse(input, &*b);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::authority_host() const {
  std::string out = host_.value_or("");
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& s : segments_) {
    out.push_back('/');
    out += s;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += authority_host();
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as having a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob" && opaque_path_) {
    auto inner = parse(*opaque_path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  return scheme_ + "://" + authority_host();
}

}  // namespace kurlo
