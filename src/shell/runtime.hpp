// The asynchronous runtime: a fixed pool of worker threads that run spawned tasks in order of
// arrival. A task that sleeps holds its worker; long waits belong on plain threads. A runtime of one
// worker runs its tasks one after another, each after the one spawned before it has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kurlo::shell {

class Runtime {
 public:
  explicit Runtime(unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  static void sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
  // Drops, unrun, the tasks that wait now; a worker lets each go when it comes to it, so what they
  // hold goes away there, never on the caller's thread. A task already running ends in its own time;
  // tasks spawned later run. Answers at once.
  void drop_waiting();

  // The process-wide runtime, created on first use.
  static Runtime& shared();
  // The process-wide worker for work that waits on devices, one task at a time in order of arrival,
  // created on first use; what waits in it is dropped when the event loop ends.
  static Runtime& ordered();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  // Each task with the number of its spawn.
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue_;
  std::uint64_t spawned_ = 0;
  // Tasks spawned before this number are dropped.
  std::uint64_t drop_before_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kurlo::shell
