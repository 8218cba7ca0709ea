// The host parser of the URL rules, for the URL parser: the serialised host and its kind.
#pragma once

#include <string>
#include <string_view>

#include "common/url.hpp"

namespace kurlo {

struct ParsedHost {
  std::string text;
  HostKind kind;
};

Result<ParsedHost> parse_host_kind(std::string_view input, bool special);

}  // namespace kurlo
