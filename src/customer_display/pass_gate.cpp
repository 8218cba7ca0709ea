/*
 * Numbers each request, and runs one pass at a time until an ended pass has covered the caller's
 * number.
 */
#include "customer_display/pass_gate.hpp"

namespace kurlo::display {

void PassGate::run(const std::function<void()>& pass) {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = ++requested_;
  while (served_ < mine) {
    if (running_) {
      ended_.wait(lock);
      continue;
    }
    // This pass serves every request made up to now.
    running_ = true;
    // Requests after this read are not covered: while pass 1 runs, requests 2 to 4 queue, then one
    // of them covers 4 and the rest return.
    const std::uint64_t covers = requested_;
    lock.unlock();
    try {
      pass();
    } catch (...) {
      lock.lock();
      running_ = false;
      ended_.notify_all();
      throw;
    }
    lock.lock();
    served_ = covers;
    running_ = false;
    ended_.notify_all();
  }
}

std::uint64_t PassGate::pending() {
  std::lock_guard lock(mutex_);
  return requested_ - served_;
}

PassGate& pass_gate() {
  static PassGate gate;
  return gate;
}

}  // namespace kurlo::display
