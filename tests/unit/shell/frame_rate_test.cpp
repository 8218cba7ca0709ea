#include "shell/frame_rate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kurlo::shell {
namespace {

using namespace std::chrono_literals;

// Frames made at given moments, and the count of the minute that ends at each: a second leaves the
// minute 60 s after it began, whole; a pause longer than the minute empties it; the count since the
// start keeps everything.
TEST(FrameRate, CountsTheMinuteThatEndsAtEachFrame) {
  struct Step {
    std::chrono::milliseconds at;
    int frames;
    std::uint64_t in_minute;  // after the step's frames
  };
  const std::vector<Step> steps = {
      {0ms, 100, 100},
      {999ms, 50, 150},      // the same second
      {1000ms, 10, 160},
      {59999ms, 1, 161},     // the first second still in the minute
      {60000ms, 1, 12},      // second 0 (150 frames) left it
      {61000ms, 1, 3},       // second 1 (10) left it
      {119000ms, 1, 3},      // second 59 left it; 60, 61 and 119 remain
      {300000ms, 7, 7},      // a pause of minutes: only the new frames
      {300500ms, 3, 10},
  };
  FrameRate rate;
  const auto t0 = FrameRate::Clock::time_point{} + 1h;
  std::uint64_t total = 0;
  for (const auto& step : steps) {
    std::uint64_t in_minute = 0;
    for (int i = 0; i < step.frames; ++i) in_minute = rate.add(t0 + step.at);
    total += static_cast<std::uint64_t>(step.frames);
    EXPECT_EQ(in_minute, step.in_minute) << step.at.count() << " ms";
    EXPECT_EQ(rate.total(), total) << step.at.count() << " ms";
  }
}

// A page at a steady pace just under the budget stays under it minute after minute; a little faster
// passes it within the first minute.
TEST(FrameRate, JudgesASteadyPaceAgainstTheBudget) {
  const auto t0 = FrameRate::Clock::time_point{} + 1h;
  const std::uint64_t per_second = limits::kFramesPerMinute / 60;
  FrameRate under;
  std::uint64_t most = 0;
  for (int s = 0; s < 180; ++s)
    for (std::uint64_t i = 0; i < per_second; ++i)
      most = std::max(most, under.add(t0 + std::chrono::seconds(s) + std::chrono::milliseconds(i % 1000)));
  EXPECT_EQ(most, limits::kFramesPerMinute);

  FrameRate over;
  int passed_at = -1;
  for (int s = 0; s < 60 && passed_at < 0; ++s)
    for (std::uint64_t i = 0; i <= per_second && passed_at < 0; ++i)
      if (over.add(t0 + std::chrono::seconds(s)) > limits::kFramesPerMinute) passed_at = s;
  EXPECT_EQ(passed_at, 59);
}

}  // namespace
}  // namespace kurlo::shell
