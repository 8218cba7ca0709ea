#include "customer_display/role_windows.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "customer_display/messages.hpp"

namespace kurlo::display {

namespace {

void write_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void close_role_window(const shell::App& app, Role role) {
  if (auto window = app.window(role_window(role).label)) (void)window->close();
  update_role_state(role, std::nullopt);
}

void apply_displays(const shell::App& app) {
  const auto outputs = display_outputs().copy();
  auto main = app.window("main");
  if (!main) return;
  auto main_url = main->url();
  if (!main_url) return;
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
        close_role_window(app, role);
        auto built =
            app.build_window(role_window_spec(role, std::move(*address), snapshot.monitors[*monitor]));
        if (!built) {
          write_line(msg::open_failed(rw.title, built.error()));
          break;
        }
        update_role_state(role, std::move(key));
        break;
      }
    }
  }
}

void display_watchdog(shell::App app) {
  for (;;) {
    apply_displays(app);
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace kurlo::display
