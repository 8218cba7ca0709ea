// The URL parser of the URL rules (the state machine that reads a URL, alone or against a base) and
// the parts and text of a parsed URL. Hosts are parsed in url_host.cpp, percent-encoding is in
// url_encoding.cpp. A little over 500 lines: the state machine is one function, state by state as
// the rules write it, and reads best whole.
#include "common/url.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "common/ascii.hpp"
#include "common/messages.hpp"
#include "common/url_host.hpp"

namespace kurlo {
namespace {

using ascii::iequals;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::to_lower;

// "c:" or "c|"
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// Only the ':' form counts as normalized; the path state rewrites a first file segment "c|" to
// "c:" so that later checks match it.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// A drive letter followed by the end, '/', backslash, '?' or '#'. So "c:/x" qualifies, while "c:x"
// does not and stays an ordinary relative segment.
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

// The basic URL parser's state machine, without state overrides (nothing here sets one part of an
// existing URL).
class UrlParser {
 public:
  // The unsigned comparison trims only bytes 0x00 to 0x20 and never UTF-8 bytes. For example, "
  // a\tb\n" becomes "ab" once the inner tab is dropped.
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

  // Signed because states step back one character before the loop's increment, which from position
  // 0 briefly makes it -1.
  std::string input_;
  const Url* base_;
  Url url_;
  std::ptrdiff_t pos_ = 0;
};

Result<Url> UrlParser::run() {
  State state = State::kSchemeStart;
  // Holds the scheme, the authority, the host, the port digits, the current path segment or the
  // raw query, depending on the state; each state clears it when done.
  std::string buffer;
  // at_sign_seen marks that an '@' came earlier, whose text then stays in the userinfo.
  // inside_brackets keeps a ':' in "[::1]" from ending the host. password_token_seen makes only
  // the first ':' of the whole userinfo start the password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // Runs one pass per character, plus at least one pass with eof true. A state that wants another
  // state to handle the same character decrements pos_ first.
  for (pos_ = 0;; ++pos_) {
    const bool eof = at_end();
    const char ch = c();
    switch (state) {
      // A scheme must start with a letter; anything else is reread from the first character as
      // schemeless input.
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
          // No ':' ended the scheme, as in "foo/bar", so the input is reread from its first
          // character; pos_ of -1 becomes 0 after the increment.
          buffer.clear();
          state = State::kNoScheme;
          pos_ = -1;
        }
        break;

      case State::kNoScheme:
        // Fails without a base, and with an opaque-path base unless the input starts with '#':
        // base "mailto:x" with input "#f" gives "mailto:x#f".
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
          // An '@' already seen is put back as "%40" before the new text. So "a@b@h" keeps both
          // "a" and "b" in the userinfo and takes "h" as the host.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // Characters are encoded one by one into the username until the first ':' ever seen;
          // after it, all of them go to the password, later ':' included.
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
          // Steps back over the buffered text and the delimiter so that the host state rereads it.
          // For "u@h/x", at the '/' pos_ goes back to the '@' and resumes at 'h'.
          pos_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(ch);
        }
        break;

      case State::kHost:
        // A ':' inside brackets belongs to an IPv6 address, so "[::1]:8080" ends the host at the
        // ':' after ']'.
        if (!eof && ch == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(std::string(msg::kMissingHost));
          if (auto r = set_host(buffer); !r) return fail(r.error());
          buffer.clear();
          state = State::kPort;
        } else if (eof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
          --pos_;
          // A special URL needs a host here; a non-special one hands even an empty buffer to
          // set_host.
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
        // Digits only. The value is checked after each digit, so "65536" fails before any
        // overflow, and "0080" reads as 80.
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
        // The buffer is not cleared for a drive letter. The path state rereads the delimiter and
        // stores the drive letter as the first segment, turning '|' into ':'.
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
        // Special paths always start here. A leading '/' or backslash is consumed, because each
        // segment is stored without it.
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
          // ".." pops a segment and "." is dropped; either one at the very end adds an empty
          // segment for a trailing slash. "/a/./b/../c" gives segments a and c, and "/a/b/.."
          // gives "/a/".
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
          // For example, "mailto:a b" keeps its space, but "mailto:a ?q" stores the opaque path
          // "a%20".
          auto rest = remaining();
          *url_.opaque_path_ += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
        } else if (!eof) {
          percent_encode_append(*url_.opaque_path_, std::string_view(&input_[pointer()], 1),
                                EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // The query is encoded once, whole, at '#' or at the end, with the set chosen by whether
        // the scheme is special.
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
    // A state that stepped back at the end sees eof again in its new state. The loop stops only
    // after a pass leaves pos_ at or past the end, and a pos_ of -1 waits for the increment.
    if (pos_ >= 0 && static_cast<std::size_t>(pos_) >= input_.size()) break;
  }
  return std::move(url_);
}

Result<Url> Url::parse(std::string_view input, const Url* base) { return UrlParser(input, base).run(); }

Result<Url> Url::parse(std::string_view input, std::string_view base) {
  // The base is parsed without a base of its own. If it fails, its error is returned and the input
  // is never read.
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

// Returns an opaque path as stored; otherwise a '/' goes before each segment. So no segments give
// "", and segments "a" and "" give "/a/".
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
  // File and non-special schemes answer "null"; the rest print the scheme, the host and any port
  // that is not the default.
  if (!is_special() || scheme_ == "file") return "null";
  return scheme_ + "://" + authority_host();
}

}  // namespace kurlo
