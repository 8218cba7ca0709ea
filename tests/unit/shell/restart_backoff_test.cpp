#include "shell/restart_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kurlo::shell {
namespace {

using namespace std::chrono_literals;

// Each end of a web process, when it came, and the pause before the page comes back. The pause
// doubles while the page dies soon after it came back, stays at 32 s, and starts again at 1 s once a
// page has lived a whole minute since it came back (not since the end before).
TEST(RestartBackoff, DoublesWhileThePageKeepsDyingAndStartsOverOnceItLived) {
  struct Step {
    std::chrono::milliseconds at;
    std::chrono::milliseconds pause;
  };
  const std::vector<Step> steps = {
      {0ms, 1000ms},        // back at 1 s
      {1500ms, 2000ms},     // lived 0.5 s; back at 3.5 s
      {4000ms, 4000ms},     // back at 8 s
      {9000ms, 8000ms},     // back at 17 s
      {18000ms, 16000ms},   // back at 34 s
      {35000ms, 32000ms},   // back at 67 s
      {68000ms, 32000ms},   // the longest pause; back at 100 s
      {159999ms, 32000ms},  // lived 59.999 s; back at 191.999 s
      {251999ms, 1000ms},   // lived 60 s; back at 252.999 s
      {253500ms, 2000ms},   // died again at once
  };
  RestartBackoff backoff;
  const auto t0 = RestartBackoff::Clock::time_point{} + 1h;
  for (const auto& step : steps)
    EXPECT_EQ(backoff.pause(t0 + step.at), step.pause) << step.at.count() << " ms";
}

}  // namespace
}  // namespace kurlo::shell
