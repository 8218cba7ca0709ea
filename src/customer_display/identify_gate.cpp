#include "customer_display/identify_gate.hpp"

namespace kurlo::display {

Result<Json> IdentifyGate::enter(const std::function<Shown()>& show) {
  {
    std::unique_lock lock(mutex_);
    if (phase_ != Phase::idle) {
      answered_.wait(lock, [this] { return phase_ != Phase::showing; });
      // Still up: join it. Ended meanwhile (its answer was a failure, or the closer ran): its
      // answer is the one this call would have joined.
      if (answer_) return *answer_;
    }
    if (phase_ == Phase::idle) {
      phase_ = Phase::showing;
      answer_.reset();
    }
  }
  Shown shown;
  try {
    shown = show();
  } catch (...) {
    // Calls that wait would otherwise wait for good: they start their own.
    {
      std::lock_guard lock(mutex_);
      phase_ = Phase::idle;
      answer_.reset();
    }
    answered_.notify_all();
    throw;
  }
  {
    std::lock_guard lock(mutex_);
    answer_ = shown.answer;
    phase_ = shown.under_way ? Phase::shown : Phase::idle;
  }
  answered_.notify_all();
  return shown.answer;
}

void IdentifyGate::finish() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::idle;
  answer_.reset();
}

IdentifyGate& identify_gate() {
  static IdentifyGate gate;
  return gate;
}

}  // namespace kurlo::display
