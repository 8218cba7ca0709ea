#include "customer_display/role_windows.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common/diagnostics.hpp"
#include "customer_display/messages.hpp"
#include "customer_display/pass_gate.hpp"

namespace kurlo::display {

void close_role_window(const shell::App& app, Role role) {
  if (auto window = app.window(role_window(role).label)) (void)window->close();
  update_role_state(role, std::nullopt);
}

namespace {

using Clock = std::chrono::steady_clock;

// A role window is built at most once a second. Each build starts a web process, and the process of
// a window that closed goes on ending for a while: built as fast as a page can toggle the screens,
// they would pile up by the dozen.
constexpr auto kBuildSpacing = std::chrono::seconds(1);

// When each role's window was last built; passes run one at a time.
std::map<Role, Clock::time_point>& last_builds() {
  static std::map<Role, Clock::time_point> builds;
  return builds;
}

// One pass. A build that comes too soon after the role's last one is left for a later pass: the
// answer is how long until it may run.
std::optional<Clock::duration> one_pass(const shell::App& app) {
  const auto outputs = display_outputs().copy();
  auto main = app.window("main");
  if (!main) return std::nullopt;
  auto main_url = main->url();
  if (!main_url) return std::nullopt;
  std::optional<Clock::duration> wait;
  const auto snapshot = monitor_snapshot(*main);
  const auto assignments = assign_monitors(outputs, snapshot);

  for (Role role : kRoles) {
    const auto& rw = role_window(role);
    const auto monitor = role_monitor(assignments, role);
    auto address = role_address(*main_url, role);
    std::string key = monitor ? monitor_key(snapshot.monitors[*monitor]) : std::string();
    bool open = false;
    std::optional<std::string> recorded;
    if (monitor && address) {
      open = app.window(rw.label).has_value();
      if (open) recorded = role_window_keys().get(role);
    }
    switch (decide_role(monitor.has_value(), address.has_value(), open, recorded, key)) {
      case RoleAction::close:
        close_role_window(app, role);
        break;
      case RoleAction::leave:
      case RoleAction::keep:
        break;
      case RoleAction::rebuild: {
        const auto now = Clock::now();
        if (auto last = last_builds().find(role);
            last != last_builds().end() && now - last->second < kBuildSpacing) {
          const auto left = kBuildSpacing - (now - last->second);
          wait = wait ? std::min(*wait, left) : left;
          break;
        }
        last_builds()[role] = now;
        close_role_window(app, role);
        auto built =
            app.build_window(role_window_spec(role, std::move(*address), snapshot.monitors[*monitor]));
        if (!built) {
          diag::line(msg::kOpenFailedLine, msg::open_failed(rw.title, built.error()));
          break;
        }
        update_role_state(role, std::move(key));
        break;
      }
    }
  }
  return wait;
}

// Whether a pass is due for a build that came too soon. One at a time: the pass reads the
// configuration as it is then, so it serves every build left before it.
std::atomic<bool> retry_due{false};

void retry_later(const shell::App& app, Clock::duration wait) {
  if (retry_due.exchange(true)) return;
  // Its own thread, not a runtime worker: the commands of every window share those.
  std::thread([app, wait] {
    std::this_thread::sleep_for(wait);
    retry_due = false;
    apply_displays(app);
  }).detach();
}

}  // namespace

void apply_displays(const shell::App& app) {
  std::optional<Clock::duration> wait;
  pass_gate().run([&] { wait = one_pass(app); });
  if (wait) retry_later(app, *wait);
}

void display_watchdog(shell::App app) {
  for (;;) {
    apply_displays(app);
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace kurlo::display
