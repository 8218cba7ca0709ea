// One identification at a time. A page may fire identify_monitors hundreds of times at once; each
// call that arrives while the numbers are up, or being put up, joins that identification: it
// builds nothing, starts no closer and answers what the first call answered. So the screens never
// hold more overlays than there are monitors, and one closer at most is alive.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "common/record.hpp"

namespace kurlo::display {

class IdentifyGate {
 public:
  // What putting the numbers up gave: the call's answer, and whether they are now up. When they
  // are, a closer has been started and will call finish(); until then every call joins.
  struct Shown {
    Result<Json> answer;
    bool under_way = false;
  };

  // Runs `show` when no identification is under way; otherwise waits until the one under way has
  // its answer and answers the same. Never call it on the main thread: `show` needs the main loop.
  Result<Json> enter(const std::function<Shown()>& show);

  // The closer has sent its close requests: the next call starts a new identification.
  void finish();

 private:
  enum class Phase { idle, showing, shown };
  std::mutex mutex_;
  std::condition_variable answered_;
  Phase phase_ = Phase::idle;
  // The first call's answer, for the calls that join it.
  std::optional<Result<Json>> answer_;
};

// The process-wide gate of identify_monitors.
IdentifyGate& identify_gate();

}  // namespace kurlo::display
