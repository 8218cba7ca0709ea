/*
 * Compiles URL patterns and window-label globs and matches addresses and labels against them.
 * UrlPattern::compile slices the pattern text into scheme, userinfo, host, port, path, query and
 * fragment, and checks their characters. It compiles each part into a ComponentPattern: literal
 * pieces separated by "*" wildcards, with backslash escapes, and case folding for scheme and host.
 * Matching parses the address with Url::parse and requires every component to match. LabelGlob
 * checks bracket classes once at compile time, then matches labels with a backtracking glob
 * supporting "*", "?" and "[...]".
 */
#include "shell/url_pattern.hpp"

#include <cstddef>
#include <optional>

namespace kurlo::shell {
namespace {

// Digits cannot start a name, so ":8080" stays literal while ":id" is refused as a named group.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Folding is ASCII only; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the first unescaped character of `stops` at or after `from`, or npos.
std::size_t find_unescaped(std::string_view text, std::string_view stops, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // An escaped character never stops the scan, so "\/" stays inside the authority. A trailing
      // lone backslash simply ends the loop.
      ++i;
      continue;
    }
    if (stops.find(text[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

// Uses the same escape rule but keeps the last hit, so "a@b@host" splits into userinfo "a@b" and
// host "host".
std::size_t rfind_unescaped(std::string_view text, char stop) {
  std::size_t found = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == stop) found = i;
  }
  return found;
}

std::string unsupported(std::string_view what, std::string_view text) {
  return "patrón de dirección no admitido (" + std::string(what) + "): " + std::string(text);
}

// Characters that the literal parts of a host pattern may hold.
bool valid_host_literal(char c) {
  auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and every byte above 0x7e are rejected before the punctuation
  // checks.
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '\\':
    case '^':
    case '|':
      return false;
    default:
      return true;
  }
}

}  // namespace

ComponentPattern ComponentPattern::any() {
  ComponentPattern p;
  // Two empty pieces form a single wildcard, which matches any value including the empty one.
  p.pieces_ = {"", ""};
  return p;
}

Result<ComponentPattern> ComponentPattern::compile(std::string_view text, bool fold) {
  ComponentPattern p;
  // pieces_ always starts with one piece, and each "*" opens another, so n stars give n+1 pieces.
  // "a*b*c" gives {"a","b","c"} and "*" gives {"",""}.
  p.pieces_.emplace_back();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return fail(unsupported("«\\» al final", text));
      p.pieces_.back().push_back(fold ? lower(text[++i]) : text[++i]);
    } else if (c == '*') {
      // "*?" and "*+" are refused as modifiers; a lone "*" is an ordinary wildcard.
      if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '+'))
        return fail(unsupported("modificador", text));
      p.pieces_.emplace_back();
    } else if (c == '(' || c == ')' || c == '{' || c == '}') {
      return fail(unsupported("grupo", text));
    } else if (c == ':' && i + 1 < text.size() && is_name_start(text[i + 1])) {
      return fail(unsupported("grupo con nombre", text));
    } else {
      p.pieces_.back().push_back(fold ? lower(c) : c);
    }
  }
  return p;
}

bool ComponentPattern::matches(std::string_view value) const {
  // A single piece means there is no wildcard, so only an exact match succeeds.
  if (pieces_.size() == 1) return value == pieces_[0];
  const auto& first = pieces_.front();
  const auto& last = pieces_.back();
  // This guards against the first and last pieces overlapping: "ab*ba" against "aba" needs 4
  // characters, has 3, and fails.
  if (value.size() < first.size() + last.size()) return false;
  if (!value.starts_with(first) || !value.ends_with(last)) return false;
  std::string_view middle = value.substr(first.size(), value.size() - first.size() - last.size());
  // Between two wildcards the leftmost occurrence of each piece is always the best choice.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    auto at = middle.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    // Consumes text through the match, so each later piece must occur after the previous one.
    middle.remove_prefix(at + pieces_[i].size());
  }
  return true;
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  UrlPattern p;
  p.source_ = std::string(text);
  auto colon = text.find("://");
  // colon == 0 rejects an empty scheme such as "://h".
  if (colon == std::string_view::npos || colon == 0) return fail(unsupported("falta «esquema://»", text));
  std::string_view protocol = text.substr(0, colon);
  for (char c : protocol) {
    // '*' is allowed in the scheme, so "*://h/" matches any scheme.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '*';
    if (!ok) return fail(unsupported("esquema", text));
  }
  auto rest = text.substr(colon + 3);
  // tail keeps its leading delimiter, so a path part begins with "/".
  auto authority_end = find_unescaped(rest, "/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  std::optional<std::string_view> username, password, port;
  std::string_view host = authority;
  // Userinfo exists only when an unescaped "@" does; otherwise username and password stay unset
  // and compile to wildcards.
  if (auto at = rfind_unescaped(authority, '@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    if (auto sep = find_unescaped(userinfo, ":"); sep != std::string_view::npos) {
      username = userinfo.substr(0, sep);
      password = userinfo.substr(sep + 1);
    } else {
      username = userinfo;
    }
  }
  std::string_view hostname = host;
  // A bracketed IPv6 host keeps its brackets, and its inner colons are not taken as the port
  // separator. After "]" only ":" and a port may follow.
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail(unsupported("IPv6 sin cerrar", text));
    hostname = host.substr(0, close + 1);
    auto after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(unsupported("host", text));
      port = after.substr(1);
    }
  } else if (auto sep = find_unescaped(host, ":"); sep != std::string_view::npos) {
    hostname = host.substr(0, sep);
    port = host.substr(sep + 1);
  }
  if (hostname.empty()) return fail(unsupported("falta el host", text));
  // The inside of an IPv6 literal is not character-checked. Other hosts may hold "*" and any
  // escaped character.
  if (!hostname.starts_with('[')) {
    for (std::size_t i = 0; i < hostname.size(); ++i) {
      if (hostname[i] == '\\') {
        ++i;
        continue;
      }
      if (hostname[i] != '*' && !valid_host_literal(hostname[i])) return fail(unsupported("host", text));
    }
  }

  std::string_view pathname = tail, search, hash;
  bool has_search = false, has_hash = false;
  if (auto q = find_unescaped(tail, "?#"); q != std::string_view::npos) {
    // A "*" directly before "?" is refused as the modifier form rather than read as the start of a
    // query.
    if (q > 0 && tail[q - 1] == '*' && tail[q] == '?') return fail(unsupported("modificador", text));
    pathname = tail.substr(0, q);
    auto after = tail.substr(q);
    if (after.front() == '?') {
      has_search = true;
      auto h = find_unescaped(after, "#", 1);
      // h is counted within `after`, which includes the leading "?". For "?a=1#x", h is 4, search
      // is "a=1" and hash is "x".
      search = after.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
      if (h != std::string_view::npos) {
        has_hash = true;
        hash = after.substr(h + 1);
      }
    } else {
      has_hash = true;
      hash = after.substr(1);
    }
  }

  // An unset part compiles to any(), matching every value of that component.
  auto component = [&](std::optional<std::string_view> part, ComponentPattern& out, bool fold) -> Status {
    if (!part) {
      out = ComponentPattern::any();
      return {};
    }
    auto compiled = ComponentPattern::compile(*part, fold);
    if (!compiled) return fail(compiled.error());
    out = std::move(*compiled);
    return {};
  };
  std::string scheme;
  for (char c : protocol) scheme.push_back(lower(c));
  // As with a URL string, a pattern that names no port means the scheme's default port only: another
  // port is another origin.
  if (!port) port = std::string_view{};
  // Only digits and "*" are allowed in a port.
  if (!port->empty()) {
    for (char c : *port)
      if (!(c >= '0' && c <= '9') && c != '*') return fail(unsupported("puerto", text));
    // An explicit default port is the same as no port, as in URLs.
    auto def = default_port(scheme);
    // When the scheme has a default and the pattern spells that number, the port is cleared, so it
    // matches exactly as if no port were written.
    if (def && *port == std::to_string(*def)) port = std::string_view{};
  }
  auto widen = [](std::string_view s, bool given, bool slash_too) -> std::optional<std::string_view> {
    if (!given || s.empty() || (slash_too && s == "/")) return std::nullopt;
    return s;
  };
  if (auto r = component(protocol, p.protocol_, true); !r) return fail(r.error());
  if (auto r = component(username, p.username_, false); !r) return fail(r.error());
  if (auto r = component(password, p.password_, false); !r) return fail(r.error());
  if (auto r = component(hostname, p.hostname_, true); !r) return fail(r.error());
  // The port is always set by now, so port_ is never a wildcard: an empty port pattern matches
  // only URLs whose port is absent.
  if (auto r = component(port, p.port_, false); !r) return fail(r.error());
  if (auto r = component(widen(pathname, true, true), p.pathname_, false); !r) return fail(r.error());
  if (auto r = component(widen(search, has_search, false), p.search_, false); !r) return fail(r.error());
  if (auto r = component(widen(hash, has_hash, false), p.hash_, false); !r) return fail(r.error());
  return p;
}

bool UrlPattern::matches(std::string_view address) const {
  auto url = Url::parse(address);
  return url && matches(*url);
}

bool UrlPattern::matches(const Url& url) const {
  // An absent host, query or fragment is compared as "", and an absent port as "".
  return protocol_.matches(url.scheme()) && username_.matches(url.username()) &&
         password_.matches(url.password()) && hostname_.matches(url.host().value_or("")) &&
         port_.matches(url.port() ? std::to_string(*url.port()) : std::string()) &&
         pathname_.matches(url.path()) && search_.matches(url.query().value_or("")) &&
         hash_.matches(url.fragment().value_or(""));
}

namespace {

// Matches one "[...]" class at `p` (just past the "["); answers the position past the "]".
std::optional<std::size_t> match_class(std::string_view pattern, std::size_t p, char c, bool& matched) {
  // A leading "!" negates the class.
  bool negate = p < pattern.size() && pattern[p] == '!';
  if (negate) ++p;
  bool hit = false;
  // `first` lets a "]" straight after "[" or "[!" be a literal member, as in "[]a]".
  bool first = true;
  while (p < pattern.size() && (pattern[p] != ']' || first)) {
    first = false;
    char lo = pattern[p];
    // A range needs "-" followed by something other than "]", so in "[a-]" the "-" is a literal
    // member.
    if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
      char hi = pattern[p + 2];
      if (lo <= c && c <= hi) hit = true;
      p += 3;
    } else {
      if (c == lo) hit = true;
      ++p;
    }
  }
  // Reaching the end without "]" means the class is unclosed; nullopt is returned and `matched` is
  // left untouched.
  if (p >= pattern.size()) return std::nullopt;
  matched = hit != negate;
  return p + 1;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p, star_t;
  // This keeps one backtrack point, the latest "*", recording positions in the pattern and the
  // text. On a mismatch the star absorbs one more character and matching retries. For "a*c"
  // against "abc", the star sits at p=2, t=1; 'c' fails against 'b', t becomes 2, and 'c' then
  // matches.
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size()) {
      bool ok = false;
      std::size_t next = p + 1;
      if (pattern[p] == '?') {
        ok = true;
      } else if (pattern[p] == '[') {
        auto end = match_class(pattern, p + 1, text[t], ok);
        // An unclosed "[" is compared as a literal "[" character.
        if (end)
          next = *end;
        else
          ok = pattern[p] == text[t];
      } else {
        ok = pattern[p] == text[t];
      }
      if (ok) {
        p = next;
        ++t;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p;
    t = ++*star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Result<LabelGlob> LabelGlob::compile(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only bracket classes can be malformed; "*" and "?" are always accepted. The '\0' argument
    // serves only to locate the class's end.
    if (pattern[i] != '[') continue;
    bool unused = false;
    auto end = match_class(pattern, i + 1, '\0', unused);
    if (!end) return fail("patrón de ventana inválido (clase sin cerrar): " + std::string(pattern));
    // The loop's ++i then lands just past the "]", so a "[" inside a class is not rescanned.
    i = *end - 1;
  }
  LabelGlob g;
  g.source_ = std::string(pattern);
  return g;
}

// The stored text is rescanned on every match; nothing beyond the class check is precompiled.
bool LabelGlob::matches(std::string_view label) const { return glob_match(source_, label); }

}  // namespace kurlo::shell
