// The attached monitors as the display code sees them, and their text keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "shell/app.hpp"

namespace kurlo::display {

// One monitor in physical desktop pixels.
struct MonitorInfo {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MonitorInfo&) const = default;
};

// Taken afresh for every use, never kept.
struct MonitorSnapshot {
  std::vector<MonitorInfo> monitors;  // in the system's enumeration order
  std::optional<std::size_t> primary_index;
  // The monitor that shows window "main"; present whenever `monitors` is not empty.
  std::optional<std::size_t> cashier_index;
};

// A monitor the framework reports without a name is called this.
inline constexpr std::string_view kUnnamedMonitor = "Monitor";

MonitorInfo to_monitor_info(const shell::MonitorInfo& m);

// "name|WxH|x,y", the name unescaped.
std::string monitor_key(const MonitorInfo& m);
// The key without its position: "name|WxH". A key with fewer than two "|" is its own loose key.
std::string_view loose_monitor_key(std::string_view key);

// Builds a snapshot from the answers of the three monitor queries; a failed query counts as an
// empty list or as no such monitor.
MonitorSnapshot make_snapshot(const Result<std::vector<shell::MonitorInfo>>& available,
                              const Result<std::optional<shell::MonitorInfo>>& current,
                              const Result<std::optional<shell::MonitorInfo>>& primary);

// Asks the framework, through window "main", for the monitors. Never fails.
MonitorSnapshot monitor_snapshot(const shell::Window& main);

// One element of the list_monitors answer.
struct MonitorEntry {
  std::uint32_t height = 0;
  bool hosts_cashier = false;
  std::string id;
  std::string name;
  bool primary = false;
  std::uint32_t width = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

std::vector<MonitorEntry> monitor_entries(const MonitorSnapshot& snapshot);
// Keys come out in byte order: height, hostsCashier, id, name, primary, width, x, y.
Json to_json(const MonitorEntry& entry);

}  // namespace kurlo::display
