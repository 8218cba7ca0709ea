/*
 * Parses, prints and orders semantic versions of the form major.minor.patch, with optional
 * pre-release and build parts. parse splits off the build part at the first plus, then the
 * pre-release at the first dash of what remains. It checks their dot-separated identifiers and
 * requires exactly three core numbers without leading zeros that fit in 64 bits. compare orders by
 * the three numbers, then by the pre-release, so build metadata never affects the order. For
 * example, "1.2.3-rc-1+b.5" gives build "b.5", pre "rc-1" and core 1, 2, 3.
 */
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace kurlo::shell {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" passes but "007" fails; a value past 64 bits makes from_chars report out of range, which
// fails as too large.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view what, std::string_view text) {
  if (!is_digits(s)) return fail("invalid " + std::string(what) + " in version `" + std::string(text) + "`");
  if (s.size() > 1 && s[0] == '0')
    return fail("leading zero in " + std::string(what) + " of version `" + std::string(text) + "`");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size())
    return fail(std::string(what) + " too large in version `" + std::string(text) + "`");
  return v;
}

// Always yields at least one part: "a..b" gives a, empty, b, and "" gives one empty part, which is
// how check_identifiers catches "1.0.0-" or a stray dot.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

Status check_identifiers(std::string_view s, bool pre, std::string_view text) {
  std::string_view what = pre ? "pre-release" : "build metadata";
  for (auto id : split_dots(s)) {
    if (id.empty())
      return fail("empty " + std::string(what) + " identifier in version `" + std::string(text) + "`");
    for (char c : id)
      if (!is_ident_char(c))
        return fail("invalid character in " + std::string(what) + " of version `" + std::string(text) + "`");
    // Leading zeros are refused only in numeric pre-release identifiers; "0a" is alphanumeric and
    // passes, and build metadata may keep them.
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0')
      return fail("leading zero in pre-release of version `" + std::string(text) + "`");
  }
  return {};
}

// Identifiers are compared pairwise: numeric ranks below alphanumeric, numbers go by value and
// text by byte order, and when one list is a prefix of the other the shorter ranks lower. For
// example, alpha < alpha.1 < alpha.beta < beta < rc.1.
int compare_pre(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above any pre-release of it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]), nb = is_digits(pb[i]);
    if (na && nb) {
      // No leading zeros, so the longer number is the larger one.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      // With equal lengths, byte order is numeric order: "12" before "19".
      int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else {
      int c = pa[i].compare(pb[i]);
      if (c != 0) return c < 0 ? -1 : 1;
    }
  }
  // Every pair was equal, so the longer list ranks higher, as in alpha < alpha.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

// pre and build are stored without their separators, so the dash and plus are added only when
// those parts are non-empty.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (auto ok = check_identifiers(v.build, false, text); !ok) return std::unexpected(ok.error());
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (auto ok = check_identifiers(v.pre, true, text); !ok) return std::unexpected(ok.error());
  }
  auto core = split_dots(rest);
  if (core.size() != 3)
    return fail("version `" + std::string(text) + "` is not of the form major.minor.patch");
  auto major = parse_number(core[0], "major version", text);
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core[1], "minor version", text);
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core[2], "patch version", text);
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1, 0 or 1; versions differing only in build metadata compare equal.
int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

}  // namespace kurlo::shell
