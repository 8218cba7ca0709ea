/*
 * Checks how monitor lists become keys, snapshots and JSON entries for the customer display.
 * monitor_key writes "name|WIDTHxHEIGHT|x,y", and loose_monitor_key cuts that back to name and
 * size. make_snapshot takes three query results: the listing, the current monitor and the primary
 * monitor, any of which may fail or answer none. From them it finds which listed monitor is
 * primary and which hosts the cashier. monitor_entries and to_json then render a snapshot as a
 * JSON list.
 */
#include "customer_display/monitors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kurlo::display {
namespace {

using shell::MonitorInfo;
using Available = Result<std::vector<MonitorInfo>>;
using One = Result<std::optional<MonitorInfo>>;

// Builds a monitor with an optional name, so the missing-name cases can be written inline.
MonitorInfo mon(std::optional<std::string> name, std::uint32_t w, std::uint32_t h, std::int32_t x,
                std::int32_t y) {
  MonitorInfo m;
  m.name = std::move(name);
  m.width = w;
  m.height = h;
  m.x = x;
  m.y = y;
  return m;
}

// kFailed is a query that errors and kNone one that answers no monitor. at() answers a monitor
// that shares only a position with the listed ones, with name "any" and size 1x1. Snapshot
// matching therefore works by position alone.
const One kFailed = std::unexpected(std::string("sin respuesta"));
const One kNone = std::optional<MonitorInfo>{};
One at(std::int32_t x, std::int32_t y) { return std::optional<MonitorInfo>{mon("any", 1, 1, x, y)}; }

// A missing name becomes "Monitor" and an empty one stays empty. Separators inside a name are not
// escaped. The full unsigned size and the signed int32 range are printed, down to -2147483648.
TEST(MonitorKey, NamesSizesAndSignedPositions) {
  struct Case {
    MonitorInfo monitor;
    std::string key;
  };
  const std::vector<Case> cases = {
      {mon("DUMMY0", 1920, 1080, 0, 0), "DUMMY0|1920x1080|0,0"},
      {mon(std::nullopt, 1280, 1024, -1280, 0), "Monitor|1280x1024|-1280,0"},
      {mon("", 800, 600, 0, -600), "|800x600|0,-600"},
      {mon("a|b,c", 1, 2, 3, 4), "a|b,c|1x2|3,4"},
      {mon("X", 4294967295u, 0, -2147483647 - 1, 2147483647), "X|4294967295x0|-2147483648,2147483647"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor_key(to_monitor_info(c.monitor)), c.key);
  }
}

// The loose key keeps everything before the second '|'. A key with fewer separators comes back
// whole, and "||" gives "|".
TEST(MonitorKey, LooseKeyDropsThePosition) {
  EXPECT_EQ(loose_monitor_key("DUMMY1|1280x1024|1920,0"), "DUMMY1|1280x1024");
  EXPECT_EQ(loose_monitor_key("DUMMY1|1280x1024|-5,7|extra"), "DUMMY1|1280x1024");
  EXPECT_EQ(loose_monitor_key("DUMMY1|1280x1024"), "DUMMY1|1280x1024");
  EXPECT_EQ(loose_monitor_key("DUMMY1"), "DUMMY1");
  EXPECT_EQ(loose_monitor_key(""), "");
  EXPECT_EQ(loose_monitor_key("||"), "|");
}

struct SnapshotCase {
  const char* name;
  Available available;
  One current;
  One primary;
  std::size_t count;
  std::optional<std::size_t> primary_index;
  std::optional<std::size_t> cashier_index;
};

// The cashier sits on the listed monitor at the current monitor's position. If the current query
// fails or matches nothing, it falls back to the primary's index, then to 0. The primary index is
// set only when the primary's position matches a listed monitor. With no monitors, whether the
// listing failed or was empty, both indices stay empty, and between equal monitors the first match
// wins.
TEST(MonitorSnapshot, IndicesAndFallbacks) {
  const std::vector<MonitorInfo> three = {mon("A", 1920, 1080, 0, 0), mon("B", 1280, 1024, 1920, 0),
                                          mon("C", 1024, 768, -1024, 0)};
  const std::vector<MonitorInfo> twins = {mon("T", 800, 600, 0, 0), mon("T", 800, 600, 0, 0)};
  const Available failed = std::unexpected(std::string("x"));
  const std::vector<SnapshotCase> cases = {
      {"one monitor, primary and cashier", std::vector{three[0]}, at(0, 0), at(0, 0), 1, 0, 0},
      {"cashier on the current monitor", three, at(1920, 0), at(0, 0), 3, 0, 1},
      {"negative position matches", three, at(-1024, 0), at(0, 0), 3, 0, 2},
      {"primary query fails", three, at(1920, 0), kFailed, 3, std::nullopt, 1},
      {"primary answers none", three, at(-1024, 0), kNone, 3, std::nullopt, 2},
      {"current fails: primary hosts the cashier", three, kFailed, at(-1024, 0), 3, 2, 2},
      {"current unmatched: primary hosts the cashier", three, at(5, 5), at(1920, 0), 3, 1, 1},
      {"neither: the first monitor", three, kNone, kFailed, 3, std::nullopt, 0},
      {"primary unmatched", three, kNone, at(7, 7), 3, std::nullopt, 0},
      {"listing fails", failed, at(0, 0), at(0, 0), 0, std::nullopt, std::nullopt},
      {"nothing listed", std::vector<MonitorInfo>{}, at(0, 0), at(0, 0), 0, std::nullopt, std::nullopt},
      {"equal monitors: the first wins", twins, at(0, 0), at(0, 0), 2, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = make_snapshot(c.available, c.current, c.primary);
    EXPECT_EQ(s.monitors.size(), c.count) << c.name;
    EXPECT_EQ(s.primary_index, c.primary_index) << c.name;
    EXPECT_EQ(s.cashier_index, c.cashier_index) << c.name;
  }
}

// The listing order is kept as given, not sorted by position, and only an absent name is replaced.
TEST(MonitorSnapshot, KeepsOrderAndNamesMissingOnes) {
  auto s = make_snapshot(
      std::vector{mon("B", 10, 10, 10, 0), mon(std::nullopt, 10, 10, 0, 0), mon("", 1, 1, 20, 0)}, kNone,
      kNone);
  ASSERT_EQ(s.monitors.size(), 3u);
  EXPECT_EQ(s.monitors[0].name, "B");
  EXPECT_EQ(s.monitors[1].name, "Monitor");
  EXPECT_EQ(s.monitors[2].name, "");
}

// Keys come out in byte order, and id repeats the monitor key. Of the two equal DUMMY0 monitors
// only the first is primary. hostsCashier goes to the monitor at -1280,0, where the current query
// points.
TEST(MonitorEntry, JsonKeysInByteOrderAndFlags) {
  auto s = make_snapshot(std::vector{mon("DUMMY0", 1920, 1080, 0, 0), mon(std::nullopt, 1280, 1024, -1280, 0),
                                     mon("DUMMY0", 1920, 1080, 0, 0)},
                         at(-1280, 0), at(0, 0));
  Json list = Json::array();
  for (const auto& e : monitor_entries(s)) list.push_back(to_json(e));
  EXPECT_EQ(
      list.dump(),
      R"([{"height":1080,"hostsCashier":false,"id":"DUMMY0|1920x1080|0,0","name":"DUMMY0","primary":true,)"
      R"("width":1920,"x":0,"y":0},)"
      R"({"height":1024,"hostsCashier":true,"id":"Monitor|1280x1024|-1280,0","name":"Monitor","primary":false,)"
      R"("width":1280,"x":-1280,"y":0},)"
      R"({"height":1080,"hostsCashier":false,"id":"DUMMY0|1920x1080|0,0","name":"DUMMY0","primary":false,)"
      R"("width":1920,"x":0,"y":0}])");
}

}  // namespace
}  // namespace kurlo::display
