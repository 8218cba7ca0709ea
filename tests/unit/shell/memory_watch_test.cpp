#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "shell/engine_limits.hpp"

namespace kurlo::shell {
namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1 << 20;
constexpr double kGiB = kMiB * 1024;
constexpr std::uint64_t kCeiling = std::uint64_t{limits::kWebProcessMemoryCeilingMib} << 20;

TEST(MemoryWatch, LooksSoonerAtAProcessTheCloserItsPaceTakesItToTheCeiling) {
  struct Case {
    const char* what;
    double resident_mib;
    double grown_per_second;
    std::chrono::milliseconds pause;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"a page at rest", 200, 0, 250ms},
      {"a page that gave memory back", 900, -3 * kGiB, 250ms},
      {"a page that grows slowly", 200, 1 * kMiB, 250ms},
      {"workers far from the ceiling", 900, 3 * kGiB, 250ms},
      {"workers 260 MiB from it", 2300, 3 * kGiB, 42ms},
      {"workers 10 MiB from it", 2550, 3 * kGiB, 10ms},
      {"a process at the ceiling", 2560, 0, 10ms},
      {"a pace no clock measured", 900, inf, 10ms},
      {"a pace that is no number", 900, nan, 250ms},
  };
  for (const auto& c : cases) {
    const auto resident = static_cast<std::uint64_t>(c.resident_mib * kMiB);
    EXPECT_EQ(limits::next_memory_look(resident, c.grown_per_second), c.pause) << c.what;
  }
}

// A process that fills memory at a steady pace from a page's usual size, first seen at rest: the watch
// sees it past the ceiling by no more than the pace takes in its soonest look, at any pace that does
// not pass the ceiling within one usual pause. (With the usual pause alone, 3 GiB/s went 750 MiB past.)
TEST(MemoryWatch, CatchesAProcessFillingMemoryALittlePastTheCeiling) {
  for (const double pace : {0.05 * kGiB, 1 * kGiB, 3 * kGiB, 8 * kGiB}) {
    double resident = 150 * kMiB;
    double seen_pace = 0;
    int looks = 0;
    while (resident <= kCeiling) {
      const auto pause = limits::next_memory_look(static_cast<std::uint64_t>(resident), seen_pace);
      resident += pace * std::chrono::duration<double>(pause).count();
      seen_pace = pace;
      ++looks;
    }
    const double past = resident - kCeiling;
    const double bound = pace * std::chrono::duration<double>(limits::kWebProcessMemoryWatchSoonest).count();
    EXPECT_LE(past, std::max(bound, 1.0)) << pace / kGiB << " GiB/s, " << looks << " looks";
  }
}

}  // namespace
}  // namespace kurlo::shell
