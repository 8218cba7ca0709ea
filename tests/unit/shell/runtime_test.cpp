// A runtime of one worker: its tasks run one after another in the order they came, and the tasks
// dropped while one runs go away on the worker, unrun, while those spawned after still run.
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kurlo::shell {
namespace {

struct Trace {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
};

// Held by a task: tells when, and on which thread, the task let it go.
struct Holder {
  std::shared_ptr<Trace> trace;
  std::string name;
  std::thread::id caller;
  ~Holder() { trace->add(name + (std::this_thread::get_id() == caller ? " let go by the caller" : " let go")); }
};

TEST(OrderedRuntime, RunsTasksInTurnAndDropsWhatWaitsOnItsWorker) {
  auto trace = std::make_shared<Trace>();
  std::promise<void> release;
  std::promise<void> first_started;
  std::promise<void> last_ran;
  Runtime runtime(1);
  runtime.spawn([&] {
    first_started.set_value();
    release.get_future().wait();
    trace->add("first ran");
  });
  first_started.get_future().wait();
  for (const char* name : {"second", "third"}) {
    auto held = std::make_shared<Holder>(trace, name, std::this_thread::get_id());
    runtime.spawn([held, trace] { trace->add(held->name + " ran"); });
  }
  runtime.drop_waiting();
  runtime.spawn([&] {
    trace->add("last ran");
    last_ran.set_value();
  });
  release.set_value();
  last_ran.get_future().wait();
  std::lock_guard lock(trace->mutex);
  EXPECT_EQ(trace->events,
            (std::vector<std::string>{"first ran", "second let go", "third let go", "last ran"}));
}

}  // namespace
}  // namespace kurlo::shell
