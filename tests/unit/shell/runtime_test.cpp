// A runtime of one worker: its tasks run one after another in the order they came, and the tasks
// dropped while one runs go away on the worker, unrun, while those spawned after still run.
// The keyed runtime: each key's tasks in the order they came, other keys' tasks beside them on a
// bounded number of threads, and what waits under any key dropped on one of them.
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/timing.hpp"

namespace kurlo::shell {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Far above any correct wait, so that a loaded machine never fails a test that holds.
constexpr auto kLimit = test::kEventLimit;

struct Trace {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  void add(std::string e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    }
    changed.notify_all();
  }
  // Waits until `event` has happened; false past kLimit.
  bool wait_for(const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kLimit,
                            [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Where a task waits until the test lets it end.
struct Latch {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
};

// The position of `event` in `events`; past the end when it did not happen.
std::size_t at(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

// Held by a task: tells when, and on which thread, the task let it go.
struct Holder {
  std::shared_ptr<Trace> trace;
  std::string name;
  std::thread::id caller;
  ~Holder() {
    trace->add(name + (std::this_thread::get_id() == caller ? " let go by the caller" : " let go"));
  }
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

// A task that says it started and ends when the latch opens.
std::function<void()> held(const std::shared_ptr<Trace>& trace, const std::shared_ptr<Latch>& latch,
                           std::string name) {
  return [trace, latch, name] {
    trace->add(name + " started");
    latch->wait();
    trace->add(name + " ran");
  };
}

std::function<void()> quick(const std::shared_ptr<Trace>& trace, std::string name) {
  return [trace, name] { trace->add(name + " ran"); };
}

TEST(KeyedRuntime, KeepsEachKeysOrderWhileOtherKeysGoOn) {
  auto trace = std::make_shared<Trace>();
  auto latch = std::make_shared<Latch>();
  KeyedRuntime runtime(4);
  runtime.spawn({"printer"}, held(trace, latch, "ticket 1"));
  ASSERT_TRUE(trace->wait_for("ticket 1 started"));
  for (const char* name : {"ticket 2", "ticket 3"}) runtime.spawn({"printer"}, quick(trace, name));
  runtime.spawn({"gate"}, quick(trace, "gate 1"));
  runtime.spawn({"gate"}, quick(trace, "gate 2"));
  runtime.spawn({}, quick(trace, "no device"));
  // Behind a printer that does not answer, the other keys' tasks all end.
  ASSERT_TRUE(trace->wait_for("gate 2 ran"));
  ASSERT_TRUE(trace->wait_for("no device ran"));
  auto events = trace->copy();
  EXPECT_LT(at(events, "gate 1 ran"), at(events, "gate 2 ran"));
  EXPECT_EQ(at(events, "ticket 1 ran"), events.size()) << "the printer's first task ended before its release";
  EXPECT_EQ(at(events, "ticket 2 ran"), events.size()) << "a printer task passed the one before it";
  latch->release();
  ASSERT_TRUE(trace->wait_for("ticket 3 ran"));
  events = trace->copy();
  EXPECT_LT(at(events, "ticket 1 ran"), at(events, "ticket 2 ran"));
  EXPECT_LT(at(events, "ticket 2 ran"), at(events, "ticket 3 ran"));
}

TEST(KeyedRuntime, ATaskUnderTwoKeysWaitsForBothAndTheTasksBehindItUnderEither) {
  auto trace = std::make_shared<Trace>();
  auto latch = std::make_shared<Latch>();
  KeyedRuntime runtime(4);
  // A document on queue a, then one on queue b: one document at a time, whatever the queue.
  runtime.spawn({"queue a", "documents"}, held(trace, latch, "document a"));
  ASSERT_TRUE(trace->wait_for("document a started"));
  runtime.spawn({"queue b", "documents"}, quick(trace, "document b"));
  runtime.spawn({"queue b"}, quick(trace, "ticket b"));
  runtime.spawn({"queue c"}, quick(trace, "ticket c"));
  // A key named twice is one key: the task does not wait for itself.
  runtime.spawn({"queue d", "queue d"}, quick(trace, "ticket d"));
  ASSERT_TRUE(trace->wait_for("ticket c ran"));
  ASSERT_TRUE(trace->wait_for("ticket d ran"));
  auto events = trace->copy();
  EXPECT_EQ(at(events, "document b ran"), events.size()) << "two documents at once";
  EXPECT_EQ(at(events, "ticket b ran"), events.size()) << "queue b's ticket passed its document";
  latch->release();
  ASSERT_TRUE(trace->wait_for("ticket b ran"));
  events = trace->copy();
  EXPECT_LT(at(events, "document a ran"), at(events, "document b ran"));
  EXPECT_LT(at(events, "document b ran"), at(events, "ticket b ran"));
}

TEST(KeyedRuntime, AKeyWithALongQueueHoldsAnotherKeyOneTaskAtATime) {
  auto trace = std::make_shared<Trace>();
  auto latch = std::make_shared<Latch>();
  // One thread for both keys: the gate comes after the printer's running task, not after its queue.
  KeyedRuntime runtime(1);
  runtime.spawn({"printer"}, held(trace, latch, "ticket 1"));
  ASSERT_TRUE(trace->wait_for("ticket 1 started"));
  for (const char* name : {"ticket 2", "ticket 3", "ticket 4"})
    runtime.spawn({"printer"}, quick(trace, name));
  runtime.spawn({"gate"}, quick(trace, "gate"));
  latch->release();
  ASSERT_TRUE(trace->wait_for("ticket 4 ran"));
  EXPECT_EQ(trace->copy(), (std::vector<std::string>{"ticket 1 started", "ticket 1 ran", "gate ran",
                                                     "ticket 2 ran", "ticket 3 ran", "ticket 4 ran"}));
}

TEST(KeyedRuntime, StartsThreadsOnlyForWorkAndNeverMoreThanItsNumber) {
  auto trace = std::make_shared<Trace>();
  auto first = std::make_shared<Latch>();
  auto latch = std::make_shared<Latch>();
  KeyedRuntime runtime(3);
  EXPECT_EQ(runtime.threads(), 0u);
  // One key's tasks, one after another, need one thread.
  runtime.spawn({"printer"}, held(trace, first, "ticket 0"));
  for (int i = 1; i < 5; ++i) runtime.spawn({"printer"}, quick(trace, "ticket " + std::to_string(i)));
  ASSERT_TRUE(trace->wait_for("ticket 0 started"));
  EXPECT_EQ(runtime.threads(), 1u);
  first->release();
  ASSERT_TRUE(trace->wait_for("ticket 4 ran"));
  EXPECT_EQ(runtime.threads(), 1u);
  // Six keys whose tasks hold their thread: three run, three wait, and no fourth thread starts.
  for (int i = 0; i < 6; ++i)
    runtime.spawn({"silent " + std::to_string(i)}, held(trace, latch, std::to_string(i)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(trace->wait_for(std::to_string(i) + " started"));
  EXPECT_EQ(runtime.threads(), 3u);
  auto events = trace->copy();
  EXPECT_EQ(at(events, "3 started"), events.size());
  latch->release();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(trace->wait_for(std::to_string(i) + " ran"));
  EXPECT_EQ(runtime.threads(), 3u);
}

TEST(KeyedRuntime, DropsWhatWaitsUnderEveryKeyOnItsThreadsAndRunsWhatComesAfter) {
  auto trace = std::make_shared<Trace>();
  auto latch = std::make_shared<Latch>();
  KeyedRuntime runtime(4);
  runtime.spawn({"printer"}, held(trace, latch, "ticket 1"));
  runtime.spawn({"gate"}, held(trace, latch, "gate 1"));
  ASSERT_TRUE(trace->wait_for("ticket 1 started"));
  ASSERT_TRUE(trace->wait_for("gate 1 started"));
  const auto caller = std::this_thread::get_id();
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"printer", "ticket 2"}, {"gate", "gate 2"}, {"printer", "ticket 3"}}) {
    auto holder = std::make_shared<Holder>(trace, name, caller);
    runtime.spawn({key}, [holder, trace] { trace->add(holder->name + " ran"); });
  }
  runtime.drop_waiting();
  EXPECT_EQ(at(trace->copy(), "ticket 2 let go by the caller"), trace->copy().size());
  // Let go by a thread of the runtime while the devices still wait.
  for (const char* name : {"ticket 2", "gate 2", "ticket 3"}) ASSERT_TRUE(trace->wait_for(name + " let go"s));
  // After the drop: behind the running task of its key, as ever.
  runtime.spawn({"printer"}, quick(trace, "ticket 4"));
  latch->release();
  ASSERT_TRUE(trace->wait_for("ticket 4 ran"));
  ASSERT_TRUE(trace->wait_for("gate 1 ran"));
  const auto events = trace->copy();
  for (const char* name : {"ticket 2", "gate 2", "ticket 3"})
    EXPECT_EQ(at(events, name + " ran"s), events.size());
  EXPECT_LT(at(events, "ticket 1 ran"), at(events, "ticket 4 ran"));
}

}  // namespace
}  // namespace kurlo::shell
