#include "shell/opener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kurlo::shell {
namespace {

using namespace std::chrono_literals;

// The span slides: a start frees its place ten seconds after it was taken, not when a burst ends.
TEST(HandlerStarts, AtMostFiveInAnyTenSeconds) {
  const std::string limit =
      "address opening limit reached: the shell already opened 5 addresses in the last 10 seconds";
  HandlerStarts starts;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool taken;
  };
  const std::vector<Step> steps = {
      {0ms, true},     {0ms, true},      {1000ms, true},  {2000ms, true},  {2000ms, true},
      {2000ms, false}, {9999ms, false},  {10000ms, true}, {10000ms, true}, {10000ms, false},
      {11000ms, true}, {11000ms, false}, {30000ms, true},
  };
  for (const auto& step : steps) {
    auto taken = starts.take(t0 + step.at);
    EXPECT_EQ(taken.has_value(), step.taken) << step.at.count() << " ms";
    if (!taken) {
      EXPECT_EQ(taken.error(), limit);
    }
  }
}

}  // namespace
}  // namespace kurlo::shell
