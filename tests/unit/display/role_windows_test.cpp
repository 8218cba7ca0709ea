/*
 * Checks the pure decisions behind the role windows, with fixed monitor lists and no real screens.
 * These are which monitor an output gets, how a list of outputs is shared out, whether a role's
 * window is closed, left, kept or rebuilt, and which address and window spec a role uses. It also
 * checks how a key recorded per role is kept. Monitor keys are written "name|WxH|x,y". Each test
 * calls the functions directly and compares against tables of expected answers.
 */
#include "customer_display/role_windows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kurlo::display {
namespace {

// Fields follow MonitorInfo's aggregate order: name, width, height, x, y. The position is signed,
// so a monitor left of or above the origin, like the one at -1024,0 further down, can be
// described.
MonitorInfo mon(std::string name, std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y) {
  return {std::move(name), w, h, x, y};
}

// A (cashier), B and C, B and C alike in name and size.
const std::vector<MonitorInfo> kMonitors = {mon("A", 1920, 1080, 0, 0), mon("DUMMY", 1280, 1024, 1920, 0),
                                            mon("DUMMY", 1280, 1024, 3200, 0)};

using Idx = std::optional<std::size_t>;

// Each row gives the wanted key, the cashier's index and the indices already taken. Without a key,
// the first monitor that is neither the cashier's nor taken wins. An exact key naming a taken
// monitor or the cashier's gives nothing rather than falling back. A key matching only by name and
// size counts only when exactly one free, non-cashier monitor fits.
TEST(MatchOutputMonitor, ExactCashierTakenAndLooseKeys) {
  struct Case {
    const char* name;
    std::optional<std::string> wanted;
    Idx cashier;
    std::vector<std::size_t> taken;
    Idx expected;
  };
  // For example "DUMMY|1280x1024|0,900" matches no position exactly, so B and C both fit loosely
  // and the answer is none. With B taken only C remains, and index 2 is returned.
  const std::vector<Case> cases = {
      {"no key: first free", std::nullopt, 0, {}, 1},
      {"no key: skips taken", std::nullopt, 0, {1}, 2},
      {"no key: nothing free", std::nullopt, 0, {1, 2}, std::nullopt},
      {"no key, no cashier", std::nullopt, std::nullopt, {}, 0},
      {"exact", "DUMMY|1280x1024|3200,0", 0, {}, 2},
      {"exact cashier's: no fallback", "A|1920x1080|0,0", 0, {}, std::nullopt},
      {"exact taken: no fallback to the twin", "DUMMY|1280x1024|1920,0", 0, {1}, std::nullopt},
      {"loose ambiguous", "DUMMY|1280x1024|0,900", 0, {}, std::nullopt},
      {"loose unique once the twin is taken", "DUMMY|1280x1024|0,900", 0, {1}, 2},
      {"loose unique when the twin is the cashier's", "DUMMY|1280x1024|-5,-5", 1, {}, 2},
      {"loose never picks the cashier's", "A|1920x1080|10,10", 0, {}, std::nullopt},
      {"loose finds a moved monitor", "A|1920x1080|-1920,0", 1, {}, 0},
      {"size changed: nothing", "DUMMY|1024x768|1920,0", 0, {}, std::nullopt},
      {"case matters", "dummy|1280x1024|1920,0", 0, {}, std::nullopt},
      {"malformed key is its own loose key", "DUMMY", 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_output_monitor(c.wanted, kMonitors, c.cashier, c.taken), c.expected) << c.name;
  }
  // An empty monitor list with no cashier and no key yields no monitor, rather than index 0.
  EXPECT_EQ(match_output_monitor(std::nullopt, {}, std::nullopt, {}), std::nullopt);
}

// DUMMY1 moved from 1920,0 to 0,1080. Its name is unique among the three, so the loose match still
// returns index 1, although DUMMY2 now sits where a monitor of that size was.
TEST(MatchOutputMonitor, LooseMatchOnMovedUniqueMonitor) {
  const std::vector<MonitorInfo> moved = {mon("A", 1920, 1080, 0, 0), mon("DUMMY1", 1280, 1024, 0, 1080),
                                          mon("DUMMY2", 1280, 1024, 3200, 0)};
  EXPECT_EQ(match_output_monitor("DUMMY1|1280x1024|1920,0", moved, 0, {}), 1u);
}

// Builds the snapshot with the middle field fixed at 0. The cashier defaults to index 0, monitor
// A.
std::vector<Assignment> assign(std::vector<Output> outputs, const std::vector<MonitorInfo>& monitors,
                               Idx cashier = 0) {
  MonitorSnapshot s{monitors, 0, cashier};
  return assign_monitors(outputs, s);
}

// Keyed outputs are served before unkeyed ones, and the result lists them first; the unkeyed ones
// follow in list order, each taking the first free monitor. For example, menu (no key) then
// customer (B's key) gives customer→1 first and then menu→2, since B is already taken.
TEST(AssignMonitors, KeyedOutputsClaimFirstThenListOrder) {
  // The keys come from monitor_key, so the cases follow whatever format it produces instead of
  // spelling it out.
  const auto b_key = monitor_key(kMonitors[1]);
  const auto a_key = monitor_key(kMonitors[0]);
  struct Case {
    const char* name;
    std::vector<Output> outputs;
    std::vector<MonitorInfo> monitors;
    std::vector<Assignment> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kMonitors, {}},
      {"customer without key takes B", {{Role::customer, std::nullopt}}, kMonitors, {{Role::customer, 1}}},
      {"keyed customer served before the menu listed first",
       {{Role::menu, std::nullopt}, {Role::customer, b_key}},
       kMonitors,
       {{Role::customer, 1}, {Role::menu, 2}}},
      {"list order among unkeyed",
       {{Role::menu, std::nullopt}, {Role::customer, std::nullopt}},
       kMonitors,
       {{Role::menu, 1}, {Role::customer, 2}}},
      {"two monitors: the second unkeyed gets none",
       {{Role::customer, std::nullopt}, {Role::menu, std::nullopt}},
       {kMonitors[0], kMonitors[1]},
       {{Role::customer, 1}, {Role::menu, std::nullopt}}},
      {"one monitor: nothing, even keyed",
       {{Role::customer, a_key}, {Role::menu, std::nullopt}},
       {kMonitors[0]},
       {{Role::customer, std::nullopt}, {Role::menu, std::nullopt}}},
      {"cashier's key: none although B and C are free",
       {{Role::customer, a_key}},
       kMonitors,
       {{Role::customer, std::nullopt}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assign(c.outputs, c.monitors), c.expected) << c.name;
  }
}

// With no monitors and no cashier the customer still gets an entry, one assignment per output,
// only without a monitor.
TEST(AssignMonitors, NoMonitorsNoCashier) {
  EXPECT_EQ(assign({{Role::customer, std::nullopt}}, {}, std::nullopt),
            (std::vector<Assignment>{{Role::customer, std::nullopt}}));
}

// Only the first entry for a role counts. Menu's first entry has no monitor, so the later menu→1
// is ignored and the answer is none.
TEST(RoleMonitor, FirstEntryOfTheRoleDecides) {
  std::vector<Assignment> a = {{Role::menu, std::nullopt}, {Role::customer, 2}, {Role::menu, 1}};
  EXPECT_EQ(role_monitor(a, Role::customer), 2u);
  EXPECT_EQ(role_monitor(a, Role::menu), std::nullopt);
  EXPECT_EQ(role_monitor({}, Role::customer), std::nullopt);
}

// Each row is (has monitor, has address, window open, recorded key), checked against the current
// key. No monitor closes. A monitor without an address leaves the window alone. With both, the
// window is kept only when it is open and its record equals the current key; a different key, no
// record or a closed window means rebuild.
TEST(DecideRole, CloseLeaveKeepRebuild) {
  const std::string key = "B|1280x1024|1920,0";
  struct Case {
    bool monitor, address, open;
    std::optional<std::string> recorded;
    RoleAction expected;
  };
  const std::vector<Case> cases = {
      {false, true, true, key, RoleAction::close},
      {false, false, true, key, RoleAction::close},  // no address does not keep a role without a monitor
      {true, false, true, std::nullopt, RoleAction::leave},
      {true, false, false, std::nullopt, RoleAction::leave},
      {true, true, true, key, RoleAction::keep},
      {true, true, true, "B|1280x1024|0,0", RoleAction::rebuild},
      {true, true, true, std::nullopt, RoleAction::rebuild},
      {true, true, false, key, RoleAction::rebuild},
  };
  for (const auto& c : cases) {
    // The three flags and the record, or - when there is none, are streamed so a failing row can
    // be identified without a name field.
    EXPECT_EQ(decide_role(c.monitor, c.address, c.open, c.recorded, key), c.expected)
        << c.monitor << c.address << c.open << c.recorded.value_or("-");
  }
}

// The role address keeps the main address's scheme, user info, host and non-default port, and
// replaces path, query and fragment with the role path, plus ?output=menu for the menu. Scheme and
// host are lower-cased and :443 is dropped for https. Other schemes and text that is not a URL
// give no address.
TEST(RoleAddress, SameOriginRolePathNoFragment) {
  struct Case {
    const char* main;
    std::optional<std::string> customer;
    std::optional<std::string> menu;
  };
  const std::vector<Case> cases = {
      {"https://demo.pos.tendalo.app/ventas/caja?x=1#top", "https://demo.pos.tendalo.app/pantalla-cliente",
       "https://demo.pos.tendalo.app/pantalla-cliente?output=menu"},
      {"http://user:pw@tenant.localhost:8443/", "http://user:pw@tenant.localhost:8443/pantalla-cliente",
       "http://user:pw@tenant.localhost:8443/pantalla-cliente?output=menu"},
      {"HTTPS://Demo.Localhost:443/a", "https://demo.localhost/pantalla-cliente",
       "https://demo.localhost/pantalla-cliente?output=menu"},
      {"kurlo://pos.localhost/index.html", std::nullopt, std::nullopt},
      {"about:blank", std::nullopt, std::nullopt},
      {"file:///tmp/x.html", std::nullopt, std::nullopt},
      {"not a url", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_address(c.main, Role::customer), c.customer) << c.main;
    EXPECT_EQ(role_address(c.main, Role::menu), c.menu) << c.main;
  }
}

// A role window is a fullscreen external page with no focus, frame, resizing, always-on-top or
// init scripts. Its position is the monitor's top-left corner, kept negative here for a monitor
// left of the origin.
TEST(RoleWindowSpec, FullScreenUnfocusedAtTheMonitorCorner) {
  auto spec = role_window_spec(Role::menu, "https://a.localhost/pantalla-cliente?output=menu",
                               mon("DUMMY2", 1024, 768, -1024, 0));
  EXPECT_EQ(spec.label, "menu");
  EXPECT_EQ(spec.title, "Pantalla de menú");
  EXPECT_EQ(spec.url, "https://a.localhost/pantalla-cliente?output=menu");
  EXPECT_TRUE(spec.external);
  EXPECT_TRUE(spec.fullscreen);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.decorations);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.always_on_top);
  EXPECT_TRUE(spec.init_scripts.empty());
  ASSERT_TRUE(spec.position);
  EXPECT_EQ(*spec.position, (std::pair<double, double>{-1024.0, 0.0}));
  // Only the customer title is checked here; the url and the 1x1 monitor are arbitrary.
  EXPECT_EQ(role_window_spec(Role::customer, "u", mon("X", 1, 1, 0, 0)).title, "Pantalla del cliente");
}

// Keys are stored per role. Setting a key again replaces it, setting nullopt forgets it, and
// neither touches the other role's record.
TEST(RoleWindowKeysRecord, SetReplaceAndForget) {
  RoleWindowKeys keys;
  EXPECT_EQ(keys.get(Role::customer), std::nullopt);
  keys.set(Role::customer, "K1");
  keys.set(Role::menu, "K2");
  keys.set(Role::customer, "K3");
  EXPECT_EQ(keys.get(Role::customer), "K3");
  keys.set(Role::customer, std::nullopt);
  EXPECT_EQ(keys.get(Role::customer), std::nullopt);
  EXPECT_EQ(keys.get(Role::menu), "K2");
}

}  // namespace
}  // namespace kurlo::display
