// Display passes one at a time. A page may fire set_customer_display or set_display_outputs
// hundreds of times at once; run pass by pass, each enabled/disabled pair would build a window with
// its own web process while the ones before are still ending. Here a request made during a pass is
// served by the next pass, which reads the configuration as it is then, so one pass answers every
// request that arrived while the one before ran.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kurlo::display {

class PassGate {
 public:
  // Returns once a pass that started after this call has ended: by then the windows match the
  // configuration as it was when the call was made, or a later one. Runs `pass` itself when no
  // pass is under way.
  void run(const std::function<void()>& pass);

  // Requests made and not yet served by an ended pass.
  std::uint64_t pending();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  std::uint64_t requested_ = 0;  // requests made so far
  std::uint64_t served_ = 0;     // requests that an ended pass has served
};

// The process-wide gate of the display passes.
PassGate& pass_gate();

}  // namespace kurlo::display
