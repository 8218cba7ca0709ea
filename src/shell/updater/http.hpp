// One HTTPS GET into memory, for the updater plugin.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::shell::updater::detail {

struct HttpReply {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Only https is spoken, redirects included; `timeout` bounds the whole transfer (zero: no bound).
Result<HttpReply> https_get(const std::string& url, std::chrono::milliseconds timeout,
                            std::string_view accept, std::string_view user_agent);

}  // namespace kurlo::shell::updater::detail
