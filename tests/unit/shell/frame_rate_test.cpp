#include "shell/frame_rate.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// The memory guard's choice: frames first where any page made enough of them to fill some of the
// shell, else the largest web process; windows it already ended while the shell stayed past it come
// last, and come round again once it ended every one.
TEST(MostToBlame, EndsTheMostFramesElseTheLargestAndTheOthersInTurn) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t enough = limits::kFramesToBlame;
  struct Case {
    const char* what;
    std::vector<GuardCandidate> candidates;
    std::optional<std::size_t> ended;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"one, whatever it made", {{0, 10 * MiB, false}}, 0},
      {"the most frames, though smaller", {{3, 900 * MiB, false}, {enough * 40, 80 * MiB, false}}, 1},
      {"frames just enough to matter", {{enough - 1, 900 * MiB, false}, {enough, 80 * MiB, false}}, 1},
      {"no page made enough frames: the largest",
       {{enough - 1, 100 * MiB, false}, {2, 300 * MiB, false}, {40, 200 * MiB, false}}, 1},
      {"the most frames among several that made enough",
       {{enough * 2, 100 * MiB, false}, {enough * 5, 90 * MiB, false}, {enough * 3, 300 * MiB, false}}, 1},
      {"the one ended lately comes last, though it made the most",
       {{enough * 9, 100 * MiB, true}, {enough * 2, 90 * MiB, false}, {5, 300 * MiB, false}}, 1},
      {"the others in turn: frames too few, the largest not ended lately",
       {{enough * 9, 100 * MiB, true}, {2, 90 * MiB, false}, {5, 60 * MiB, false}}, 1},
      {"every one ended lately: round again from the most frames",
       {{enough * 9, 100 * MiB, true}, {enough * 2, 90 * MiB, true}, {5, 300 * MiB, true}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(most_to_blame(c.candidates), c.ended) << c.what;
}

}  // namespace
}  // namespace kurlo::shell
