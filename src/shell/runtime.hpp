// The asynchronous runtime: a fixed pool of worker threads that run spawned tasks in order of
// arrival. A task that sleeps holds its worker; long waits belong on plain threads. A runtime of one
// worker runs its tasks one after another, each after the one spawned before it has ended.
//
// Beside it, the keyed runtime for work that waits on things outside the process (a device): tasks
// given under the same key run one after another in the order they came, tasks under other keys go
// on at once, on a few threads shared by every key.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// Threads of the process-wide keyed runtime: a terminal's devices (a printer or two, a gate, a
// customer screen's port) each get one while the others wait on theirs, within the process's
// thread budget.
inline constexpr unsigned kKeyedThreads = 8;

// Each task runs after every task spawned before it under any of its keys has ended; a task under
// no key waits for none. A key takes a thread only while one of its tasks runs, and threads are
// started as tasks need them, up to the runtime's number. When a key's task ends and it has more
// waiting, the key goes behind the keys whose tasks became ready before: however long a key's queue,
// another key waits for at most one task of each key ahead of it, not for the whole queue.
class KeyedRuntime {
 public:
  explicit KeyedRuntime(unsigned max_threads);
  // Waits for the running tasks to end.
  ~KeyedRuntime();
  KeyedRuntime(const KeyedRuntime&) = delete;
  KeyedRuntime& operator=(const KeyedRuntime&) = delete;

  void spawn(std::vector<std::string> keys, std::function<void()> task);
  // Drops, unrun, every task that waits now, under every key; an idle thread lets them go, never the
  // caller's. Running tasks end in their own time; tasks spawned later run, each after the running
  // ones of its keys. Answers at once.
  void drop_waiting();
  // Threads started so far.
  std::size_t threads();

  // The process-wide keyed runtime (kKeyedThreads), created on first use.
  static KeyedRuntime& shared();

 private:
  struct Task;
  struct Key {
    // In the order they were spawned; the front one runs next, once `running` is over.
    std::deque<std::shared_ptr<Task>> waiting;
    bool running = false;
  };
  void work();
  void queue_if_free(const std::shared_ptr<Task>& task);
  // Starts the threads that the ready tasks need; answers why one could not be started.
  std::string start_threads();

  const unsigned max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Key, std::less<>> keys_;
  // Tasks free to run: first at the front of each of their keys, none of which runs.
  std::deque<std::shared_ptr<Task>> ready_;
  // Dropped tasks, let go by the next idle thread.
  std::vector<std::shared_ptr<Task>> dropped_;
  // Threads not running a task (nor letting dropped ones go).
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kurlo::shell
