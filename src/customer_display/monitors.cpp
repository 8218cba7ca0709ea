/*
 * Turns the framework's monitor reports into the display's own records, finds the primary and the
 * cashier's monitor among them, and gives each monitor a text key and a JSON entry. make_snapshot
 * matches the current and primary answers to the listed monitors by position, and monitor_entries
 * then flags those two in the list the page receives.
 */
#include "customer_display/monitors.hpp"

namespace kurlo::display {

MonitorInfo to_monitor_info(const shell::MonitorInfo& m) {
  return {m.name ? *m.name : std::string(kUnnamedMonitor), m.width, m.height, m.x, m.y};
}

// Example: "DP-1", 1920x1080 at -1920,0 gives "DP-1|1920x1080|-1920,0".
std::string monitor_key(const MonitorInfo& m) {
  return m.name + "|" + std::to_string(m.width) + "x" + std::to_string(m.height) + "|" + std::to_string(m.x) +
         "," + std::to_string(m.y);
}

// The key is cut at its second "|", so the key above gives "DP-1|1920x1080", while "DP-1" or
// "DP-1|x" come back whole.
std::string_view loose_monitor_key(std::string_view key) {
  auto first = key.find('|');
  if (first == std::string_view::npos) return key;
  auto second = key.find('|', first + 1);
  if (second == std::string_view::npos) return key;
  return key.substr(0, second);
}

namespace {

std::optional<std::size_t> index_at(const std::vector<MonitorInfo>& monitors,
                                    const std::optional<shell::MonitorInfo>& at) {
  if (!at) return std::nullopt;
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].x == at->x && monitors[i].y == at->y) return i;
  return std::nullopt;
}

std::optional<shell::MonitorInfo> or_none(const Result<std::optional<shell::MonitorInfo>>& r) {
  return r ? *r : std::nullopt;
}

}  // namespace

MonitorSnapshot make_snapshot(const Result<std::vector<shell::MonitorInfo>>& available,
                              const Result<std::optional<shell::MonitorInfo>>& current,
                              const Result<std::optional<shell::MonitorInfo>>& primary) {
  MonitorSnapshot s;
  if (available) {
    s.monitors.reserve(available->size());
    for (const auto& m : *available) s.monitors.push_back(to_monitor_info(m));
  }
  s.primary_index = index_at(s.monitors, or_none(primary));
  if (!s.monitors.empty()) {
    s.cashier_index = index_at(s.monitors, or_none(current));
    // The fallback order is the monitor showing "main", then the primary, then the first listed.
    // For example, a failed current query with the primary at index 1 gives 1, and neither found
    // gives 0. With no monitors, both indices stay absent.
    if (!s.cashier_index) s.cashier_index = s.primary_index ? *s.primary_index : 0;
  }
  return s;
}

std::vector<MonitorEntry> monitor_entries(const MonitorSnapshot& snapshot) {
  std::vector<MonitorEntry> entries;
  entries.reserve(snapshot.monitors.size());
  for (std::size_t i = 0; i < snapshot.monitors.size(); ++i) {
    const auto& m = snapshot.monitors[i];
    // An absent index equals no i, so without a cashier or a primary every entry says false.
    entries.push_back({.height = m.height,
                       .hosts_cashier = snapshot.cashier_index == i,
                       .id = monitor_key(m),
                       .name = m.name,
                       .primary = snapshot.primary_index == i,
                       .width = m.width,
                       .x = m.x,
                       .y = m.y});
  }
  return entries;
}

Json to_json(const MonitorEntry& e) {
  Json j = Json::object();
  j["height"] = e.height;
  j["hostsCashier"] = e.hosts_cashier;
  j["id"] = e.id;
  j["name"] = e.name;
  j["primary"] = e.primary;
  j["width"] = e.width;
  j["x"] = e.x;
  j["y"] = e.y;
  return j;
}

}  // namespace kurlo::display
