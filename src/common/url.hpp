// URLs parsed and written by the WHATWG URL rules, as browsers do: special schemes (http, https, ws,
// wss, ftp, file) with their hosts, ports and hierarchical paths, and opaque ones (mailto:, tel:).
//
// Hosts are limited to ASCII: a host that is not ASCII after percent-decoding is refused instead of
// being converted to punycode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo {

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

class Url {
 public:
  // Parses `input` as an absolute URL, or relative to `base` when one is given.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);
  static Result<Url> parse(std::string_view input, std::string_view base);

  // Resolves a reference ("/path?query", "../x", "//host/", "https://...") against this URL.
  Result<Url> join(std::string_view reference) const { return parse(reference, this); }

  // The whole URL in its normalised text form.
  std::string href() const;

  // Without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The host as written in the URL ("example.com", "10.0.0.1", "[::1]"); none for URLs without one.
  const std::optional<std::string>& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The host followed by ":port" when there is a port.
  std::string authority_host() const;
  // The serialised path: "/a/b" for hierarchical URLs, the opaque text for "mailto:x".
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Without the leading "?" / "#"; none when the URL has no "?" / "#" at all.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" for every other URL.
  std::string origin() const;
  bool is_special() const;

  bool operator==(const Url&) const = default;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::kEmpty;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The scheme's default port, or none (also for "file" and every non-special scheme).
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Host parsing on its own, as URLs parse their host: answers the serialised host.
Result<std::string> parse_host(std::string_view input, bool special);
Result<std::uint32_t> parse_ipv4(std::string_view input);
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
// Without the brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

// Percent-encode sets of the URL rules.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kComponent };
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);
std::string percent_decode(std::string_view text);

}  // namespace kurlo
