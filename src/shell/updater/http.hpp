// One HTTPS GET for the updater plugin, into memory or handed on piece by piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::shell::updater::detail {

struct HttpReply {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Bounds of one transfer besides its time-out.
struct Limits {
  // Largest body accepted, counted as it arrives (decoded); a larger announced length is refused
  // before the body.
  std::uint64_t max_body = 0;
  // The transfer fails when fewer than `low_speed_bytes` a second arrive during a whole
  // `low_speed_window`.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
};

inline constexpr long kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow{30};
inline constexpr Limits kManifestLimits{1u << 20, kLowSpeedBytes, kLowSpeedWindow};
inline constexpr Limits kPackageLimits{512u << 20, kLowSpeedBytes, kLowSpeedWindow};

// Takes each piece of the body as it arrives; an error ends the transfer with that text.
using BodySink = std::function<Status(std::span<const std::uint8_t>)>;

// Only https is spoken, redirects included; `timeout` bounds the whole transfer (zero: no bound).
// Answers the HTTP status once the whole body went to `sink`.
Result<long> https_get(const std::string& url, std::chrono::milliseconds timeout, std::string_view accept,
                       std::string_view user_agent, const Limits& limits, const BodySink& sink);

// The same, keeping the body in memory.
Result<HttpReply> https_get(const std::string& url, std::chrono::milliseconds timeout,
                            std::string_view accept, std::string_view user_agent, const Limits& limits);

}  // namespace kurlo::shell::updater::detail
