// The customer and menu windows: which monitor each one gets, where it points, and the record of
// the monitor each was built on.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "customer_display/monitors.hpp"
#include "customer_display/outputs.hpp"
#include "shell/app.hpp"

namespace kurlo::display {

struct RoleWindow {
  std::string_view label;
  std::string_view title;
  std::string_view path;  // path and query of the page on the main window's site
};

const RoleWindow& role_window(Role role);

// The monitor key each open role window was built on. Written only through update_role_state.
class RoleWindowKeys {
 public:
  std::optional<std::string> get(Role role) const;
  void set(Role role, std::optional<std::string> key);

 private:
  mutable std::mutex mutex_;
  std::optional<std::map<Role, std::string>> keys_;
};

RoleWindowKeys& role_window_keys();

// Records the monitor key a role window was built on, or forgets it (nullopt).
void update_role_state(Role role, std::optional<std::string> key);

// Asks the role's window to close if it is open and forgets its monitor. Never fails; callable
// from any thread.
void close_role_window(const shell::App& app, Role role);

// The page of a role window on the site that `main_url` shows: same scheme, user information,
// host and port, the role's path and query, no fragment. Only for http and https addresses.
std::optional<std::string> role_address(std::string_view main_url, Role role);

// Index of the monitor for one output, or none. `taken` holds indices already given out.
std::optional<std::size_t> match_output_monitor(const std::optional<std::string>& wanted,
                                                const std::vector<MonitorInfo>& monitors,
                                                std::optional<std::size_t> cashier,
                                                const std::vector<std::size_t>& taken);

struct Assignment {
  Role role;
  std::optional<std::size_t> monitor;
  bool operator==(const Assignment&) const = default;
};

// Outputs that name a monitor claim it first, then the others take free monitors; each group in
// list order. One entry per output, in the order they were served.
std::vector<Assignment> assign_monitors(const std::vector<Output>& outputs, const MonitorSnapshot& snapshot);

// The first assignment of the role, if it holds a monitor.
std::optional<std::size_t> role_monitor(const std::vector<Assignment>& assignments, Role role);

// What one pass does with one role window.
enum class RoleAction {
  close,    // no monitor for the role
  leave,    // no address to build with: the window stays as it is
  keep,     // already open on the chosen monitor
  rebuild,  // close whatever is there and build on the chosen monitor
};

RoleAction decide_role(bool has_monitor, bool has_address, bool window_open,
                       const std::optional<std::string>& recorded_key, std::string_view chosen_key);

shell::WindowSpec role_window_spec(Role role, std::string address, const MonitorInfo& monitor);

// One pass: copies the configuration and opens, keeps, moves or closes both role windows to
// match it. Passes run one at a time; a call during a pass waits for the next one, which serves
// every call made before it starts. A role's window is built at most once a second: a build that
// comes sooner is left to a pass of its own a moment later. Never fails; a refused build writes one
// line to standard error.
void apply_displays(const shell::App& app);

// Runs a pass, sleeps five seconds, and again, for the life of the process.
[[noreturn]] void display_watchdog(shell::App app);

}  // namespace kurlo::display
