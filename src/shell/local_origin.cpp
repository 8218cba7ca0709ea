#include "shell/local_origin.hpp"

#include <optional>
#include <string>

#include "common/ascii.hpp"

namespace kurlo::shell {
namespace {

// The scheme as the URL parser reads it, when the address starts with one it reads as written (no
// leading blanks, tabs or line breaks in it).
std::optional<std::string_view> plain_scheme(std::string_view url) {
  if (url.empty() || !ascii::is_alpha(url.front())) return std::nullopt;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!ascii::is_alpha(c) && !ascii::is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool is_local_origin(const Url& url) {
  if (url.scheme() != kLocalScheme || !url.host()) return false;
  std::string host = percent_decode(*url.host());
  for (char& c : host) c = ascii::to_lower(c);
  if (host.ends_with('.')) host.pop_back();
  return host == kLocalHost;
}

bool is_served_local_origin(const Url& url) {
  return url.scheme() == kLocalScheme && url.host() == kLocalHost && url.username().empty() &&
         url.password().empty() && !url.port();
}

bool is_local_url(std::string_view url) {
  // The bridge asks for every call: the addresses the engine hands over take a short cut, which gives
  // the parse's answer (the unit table holds both to it).
  const std::string_view origin = kLocalOrigin;
  if (url.starts_with(origin) &&
      (url.size() == origin.size() || std::string_view("/?#").contains(url[origin.size()])))
    return true;
  if (auto scheme = plain_scheme(url); scheme && !ascii::iequals(*scheme, kLocalScheme)) return false;
  auto parsed = Url::parse(url);
  return parsed && is_local_origin(*parsed);
}

}  // namespace kurlo::shell
