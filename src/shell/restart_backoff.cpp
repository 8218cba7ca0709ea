/*
 * Doubles each restart pause up to the cap, returning to the first once a page stayed back long
 * enough.
 */
#include "shell/restart_backoff.hpp"

#include <algorithm>

namespace kurlo::shell {

std::chrono::milliseconds RestartBackoff::pause(Clock::time_point now) {
  if (back_at_ && now - *back_at_ >= kSettled) next_ = kFirst;
  const auto pause = next_;
  next_ = std::min(next_ * 2, kLongest);
  back_at_ = now + pause;
  return pause;
}

}  // namespace kurlo::shell
