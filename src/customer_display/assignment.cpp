/*
 * Places each customer display role on a monitor and turns that choice into window work.
 * assign_monitors first serves outputs that name a monitor, then gives the rest the first free
 * one, skipping the cashier's monitor and any already taken. decide_role compares the chosen key
 * with the one recorded for an open window. role_address and role_window_spec build a role's
 * address and its fullscreen window.
 */
#include <algorithm>

#include "common/url.hpp"
#include "customer_display/role_windows.hpp"

namespace kurlo::display {

namespace {

// An empty cashier never equals an index, so without one only taken monitors are excluded.
bool free_monitor(std::size_t i, std::optional<std::size_t> cashier, const std::vector<std::size_t>& taken) {
  return cashier != i && std::ranges::find(taken, i) == taken.end();
}

}  // namespace

std::optional<std::string> role_address(std::string_view main_url, Role role) {
  auto main = Url::parse(main_url);
  // Only http and https main addresses give role addresses; a parse failure or any other scheme
  // answers none.
  if (!main || (main->scheme() != "http" && main->scheme() != "https")) return std::nullopt;
  // The role's path is resolved by the URL rules. A path starting with "/" replaces the main path,
  // while a relative one replaces its last segment.
  auto address = main->join(role_window(role).path);
  if (!address) return std::nullopt;
  return address->href();
}

std::optional<std::size_t> match_output_monitor(const std::optional<std::string>& wanted,
                                                const std::vector<MonitorInfo>& monitors,
                                                std::optional<std::size_t> cashier,
                                                const std::vector<std::size_t>& taken) {
  if (!wanted) {
    for (std::size_t i = 0; i < monitors.size(); ++i)
      if (free_monitor(i, cashier, taken)) return i;
    return std::nullopt;
  }
  // A key that names a monitor never falls back to another one, even when it is not free.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitor_key(monitors[i]) == *wanted) {
      if (free_monitor(i, cashier, taken)) return i;
      return std::nullopt;
    }
  }
  // The monitor may have moved: find it by name and size, if only one free monitor fits.
  const auto loose = loose_monitor_key(*wanted);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (!free_monitor(i, cashier, taken)) continue;
    if (loose_monitor_key(monitor_key(monitors[i])) != loose) continue;
    // Two matching free monitors make the match ambiguous, so the output gets none.
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

std::vector<Assignment> assign_monitors(const std::vector<Output>& outputs, const MonitorSnapshot& snapshot) {
  std::vector<Assignment> assignments;
  std::vector<std::size_t> taken;
  auto serve = [&](const Output& o) {
    auto m = match_output_monitor(o.monitor_id, snapshot.monitors, snapshot.cashier_index, taken);
    // Every output gets an entry even without a monitor, in serving order rather than the order of
    // outputs.
    assignments.push_back({o.role, m});
    if (m) taken.push_back(*m);
  };
  for (const auto& o : outputs)
    if (o.monitor_id) serve(o);
  for (const auto& o : outputs)
    if (!o.monitor_id) serve(o);
  return assignments;
}

std::optional<std::size_t> role_monitor(const std::vector<Assignment>& assignments, Role role) {
  for (const auto& a : assignments)
    if (a.role == role) return a.monitor;
  return std::nullopt;
}

RoleAction decide_role(bool has_monitor, bool has_address, bool window_open,
                       const std::optional<std::string>& recorded_key, std::string_view chosen_key) {
  // With no monitor the window closes even when there is no address. Only an open window whose
  // recorded key equals the chosen one is kept.
  if (!has_monitor) return RoleAction::close;
  if (!has_address) return RoleAction::leave;
  if (window_open && recorded_key && *recorded_key == chosen_key) return RoleAction::keep;
  return RoleAction::rebuild;
}

shell::WindowSpec role_window_spec(Role role, std::string address, const MonitorInfo& monitor) {
  const auto& rw = role_window(role);
  shell::WindowSpec spec;
  spec.label = std::string(rw.label);
  spec.title = std::string(rw.title);
  spec.url = std::move(address);
  spec.external = true;
  spec.resizable = false;
  spec.decorations = false;
  spec.focused = false;
  spec.position = std::pair{static_cast<double>(monitor.x), static_cast<double>(monitor.y)};
  spec.fullscreen = true;
  return spec;
}

}  // namespace kurlo::display
