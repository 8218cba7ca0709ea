// The pause before a window whose web process ended shows its page again.
#pragma once

#include <chrono>
#include <optional>

namespace kurlo::shell {

// 1 s after the first end, then twice as long each time the page it brought back dies again, up to
// 32 s: a page that always dies (one that allocates until the memory limit at every load) costs a
// process start every half minute, not a loop. A page that lived a minute since it came back starts
// again from 1 s.
class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{32000};
  static constexpr std::chrono::seconds kSettled{60};

  // The pause for a web process that ended at `now`; the page comes back at now + the pause.
  std::chrono::milliseconds pause(Clock::time_point now);

 private:
  std::chrono::milliseconds next_ = kFirst;
  std::optional<Clock::time_point> back_at_;
};

}  // namespace kurlo::shell
