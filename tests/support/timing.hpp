// How long a step took, told apart from what a loaded machine adds to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <vector>

namespace kurlo::test {

// What a loaded machine may take for an event a test waits for (a window mapped, a page painted, a
// connection made or closed, bytes through a terminal, a job printed, a program started or ended):
// such a limit only bounds a hang.
inline constexpr std::chrono::milliseconds kEventLimit{60'000};

// How long the threads `tids` of this process have waited for a processor so far (the kernel's
// run-queue time): what a loaded machine adds to a step, beside the step's own time.
std::chrono::nanoseconds waited_for_processor(std::initializer_list<pid_t> tids);

// Times a step from its construction on the threads that run it (the calling thread by default).
// A bound on how long the step may take holds for its own time, without the processor waits;
// one on how long it must take holds for the time it took.
class Stopwatch {
 public:
  struct Lap {
    std::chrono::nanoseconds took{};
    std::chrono::nanoseconds waited{};  // of `took`, waiting for a processor
    std::chrono::nanoseconds own() const { return took - waited; }
  };

  Stopwatch();
  explicit Stopwatch(std::vector<pid_t> tids);
  Lap lap() const;

 private:
  std::chrono::nanoseconds waited() const;

  std::vector<pid_t> tids_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds waited_at_start_{};
};

// "took 5702 ms, 2614 ms of them waiting for a processor", for failure messages.
std::ostream& operator<<(std::ostream& out, const Stopwatch::Lap& lap);

}  // namespace kurlo::test
