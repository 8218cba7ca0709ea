// The asynchronous runtime: a fixed pool of worker threads that run spawned tasks in order of
// arrival. A task that sleeps holds its worker; long waits belong on plain threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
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

  // The process-wide runtime, created on first use.
  static Runtime& shared();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kurlo::shell
