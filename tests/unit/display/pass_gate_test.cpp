#include "customer_display/pass_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kurlo::display {
namespace {

// A burst of requests while one pass runs: one more pass serves them all, and every caller returns
// only after a pass that saw its change.
TEST(PassGate, RequestsDuringAPassShareTheNextOne) {
  PassGate gate;
  std::atomic<int> version{0};  // the configuration each caller changes before asking
  std::atomic<int> applied{0};  // the version the last ended pass saw at its start
  std::atomic<int> passes{0};
  std::promise<void> first_started, release_first;
  auto released = release_first.get_future().share();
  auto pass = [&] {
    const int seen = version.load();
    if (passes.fetch_add(1) == 0) {
      first_started.set_value();
      released.wait();
    }
    applied = seen;
  };

  std::thread first([&] {
    version = 1;
    gate.run(pass);
  });
  first_started.get_future().wait();
  constexpr int kCallers = 64;
  std::vector<std::thread> callers;
  std::atomic<int> stale{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      const int mine = ++version;
      gate.run(pass);
      if (applied.load() < mine) ++stale;
    });
  }
  // Every caller waits at the gate before the first pass ends (a gate that lets one through fails
  // below instead of hanging here).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (gate.pending() < kCallers + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(gate.pending(), std::uint64_t(kCallers + 1));
  release_first.set_value();
  first.join();
  for (auto& c : callers) c.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(passes.load(), 2);
}

TEST(PassGate, APassThatThrowsLeavesTheGateOpen) {
  PassGate gate;
  EXPECT_THROW(gate.run([] { throw std::runtime_error("pass"); }), std::runtime_error);
  int runs = 0;
  gate.run([&] { ++runs; });
  gate.run([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace kurlo::display
