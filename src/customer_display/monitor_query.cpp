#include "customer_display/monitors.hpp"

namespace kurlo::display {

// Three separate queries, each answered by the main loop; a monitor that changes between them
// leaves a position unmatched and the fallbacks decide.
MonitorSnapshot monitor_snapshot(const shell::Window& main) {
  auto available = main.available_monitors();
  auto current = main.current_monitor();
  auto primary = main.primary_monitor();
  return make_snapshot(available, current, primary);
}

}  // namespace kurlo::display
