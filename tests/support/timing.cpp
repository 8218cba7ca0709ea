/*
 * Splits a step's elapsed time into the time its threads spent waiting in the kernel's run queue
 * and the step's own time. The wait comes from each thread's schedstat file under /proc/self/task.
 * A Stopwatch keeps a start time and the wait total at that time, and each lap() subtracts both.
 */
#include "support/timing.hpp"

#include <unistd.h>

#include <cstdint>
#include <format>
#include <fstream>

namespace kurlo::test {

std::chrono::nanoseconds waited_for_processor(std::initializer_list<pid_t> tids) {
  std::int64_t total = 0;
  for (pid_t tid : tids) {
    std::ifstream in(std::format("/proc/self/task/{}/schedstat", tid));
    std::int64_t running = 0, waiting = 0;
    // schedstat starts with time running and time waiting, both in nanoseconds. A thread whose
    // file cannot be opened or parsed, such as one that has ended, adds nothing and causes no
    // error.
    if (in >> running >> waiting) total += waiting;
  }
  return std::chrono::nanoseconds(total);
}

Stopwatch::Stopwatch() : Stopwatch(std::vector<pid_t>{::gettid()}) {}

Stopwatch::Stopwatch(std::vector<pid_t> tids) : tids_(std::move(tids)) {
  // Read in this order, here and in lap(), a wait between the two readings counts as the step's own.
  start_ = std::chrono::steady_clock::now();
  waited_at_start_ = waited();
}

std::chrono::nanoseconds Stopwatch::waited() const {
  std::chrono::nanoseconds total{};
  // Each thread's file is read on its own, and the results are summed.
  for (pid_t tid : tids_) total += waited_for_processor({tid});
  return total;
}

Stopwatch::Lap Stopwatch::lap() const {
  const auto waited_now = waited();
  return {std::chrono::steady_clock::now() - start_, waited_now - waited_at_start_};
}

std::ostream& operator<<(std::ostream& out, const Stopwatch::Lap& lap) {
  using std::chrono::milliseconds;
  // duration_cast truncates, so 5702.9 ms is shown as 5702.
  return out << std::format("took {} ms, {} ms of them waiting for a processor",
                            std::chrono::duration_cast<milliseconds>(lap.took).count(),
                            std::chrono::duration_cast<milliseconds>(lap.waited).count());
}

}  // namespace kurlo::test
