// The shell's own origin, `kurlo://pos.localhost`, and the one place that tells whether an address
// lies on it. The engine keeps every spelling of a custom scheme's host as written (case, escapes, a
// final dot) and carries a user name, password or port along, so each spelling is an origin of its
// own to the engine; only one of them is ever served.
#pragma once

#include <string_view>

#include "common/url.hpp"

namespace kurlo::shell {

inline constexpr const char* kLocalScheme = "kurlo";
inline constexpr const char* kLocalHost = "pos.localhost";
inline constexpr const char* kLocalOrigin = "kurlo://pos.localhost";

// True when the address names the local origin in any spelling: scheme and host in any case, the
// host escaped or with a final dot, with a user name, password or port. Every check that keeps
// pages off the local origin asks this.
bool is_local_url(std::string_view url);
bool is_local_origin(const Url& url);

// The one spelling the local scheme handler serves: the host exactly as above, no user name,
// password or port.
bool is_served_local_origin(const Url& url);

}  // namespace kurlo::shell
