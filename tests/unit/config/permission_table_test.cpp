// The compiled permission tables as a whole: every command key against every kind of page and window.
#include "config/permission_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "build_settings.hpp"

namespace kurlo::config {
namespace {

using shell::CallOrigin;

// These commands are admitted by expected() only from a page the framework marks local and only in
// the "main" window. Each of their grants carries a single local entry.
const std::vector<std::string> kPairingCommands = {"apply_update", "fetch_terminal_tenant",
                                                   "redeem_terminal_code"};

// The app's other own commands, 16 of them. With the 3 pairing commands they make 19, and adding
// print_test gives the 20 commands whose allow and deny permissions the app manifest must declare.
const std::vector<std::string> kOtherOwnCommands = {
    "check_for_update",   "forget_tenant",     "get_shell_capabilities",
    "get_system_info",    "get_update_status", "identify_monitors",
    "install_update",     "list_monitors",     "list_printers",
    "open_external",      "open_gate",         "print_document",
    "print_raw",          "print_thermal",     "set_customer_display",
    "set_display_outputs"};

// Builds every default built-in key as "builtin:<group>|<command>", so ("window", "title") gives
// "builtin:window|title". The groups hold 8+4+5+22+8+1+12+4+28+1 = 93 commands, the count the
// built-in grant test expects.
std::vector<std::string> builtin_commands() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"app",
       {"framework_version", "identifier", "name", "package_kind", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu",
        "set_as_window_list_menu",
        "set_as_window_menu",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_template_on_change",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"list", "position", "size", "toggle_devtools"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "inner_position",
        "inner_size",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "list",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title",
        "toggle_maximize",
        "wm_class",
        "wm_instance"}},
      {"shell", {"open"}},
  };
  // Keys come out group by group in the listed order, not sorted. Callers only search them, append
  // them or put them into a set.
  std::vector<std::string> keys;
  for (const auto& [group, commands] : groups)
    for (const auto& c : commands) keys.push_back("builtin:" + group + "|" + c);
  return keys;
}

// Names that no grant may admit: no handler, plugin commands kept from pages, built-ins outside the
// default sets, near misses of real keys.
const std::vector<std::string> kNeverAdmitted = {"print_test",
                                                 "no_such_command",
                                                 "",
                                                 "Print_Raw",
                                                 "print_raw ",
                                                 "print-raw",
                                                 "apply-update",
                                                 "builtin:updater|check",
                                                 "builtin:updater|download_and_install",
                                                 "builtin:updater|install",
                                                 "builtin:shell|execute",
                                                 "builtin:shell|spawn",
                                                 "builtin:app|default_window_icon",
                                                 "builtin:app|hide",
                                                 "builtin:app|set_theme",
                                                 "builtin:window|close",
                                                 "builtin:window|create",
                                                 "builtin:window|set_position",
                                                 "builtin:window|set_size",
                                                 "builtin:window|maximize",
                                                 "builtin:window|start_dragging",
                                                 "builtin:webview|create",
                                                 "builtin:webview|close",
                                                 "builtin:webview|set_zoom",
                                                 "builtin:webview|print",
                                                 "builtin:event|listen ",
                                                 "event|listen",
                                                 "listen",
                                                 "builtin:window|is_maximized|x",
                                                 "plugin:shell|open"};

// The outcome a page case expects: the framework marks it local, its address falls under a granted
// URL pattern, or it is refused whatever the command.
enum class Page { kLocal, kRemoteAdmitted, kRemoteRefused };

// name only labels failure messages; url becomes the call origin's address.
struct PageCase {
  std::string name;
  Page page;
  std::string url;
};

// The cases probe where the granted patterns stop. A sub-domain is needed, so the bare domain is
// refused. Only https on the default port passes, and upper case is accepted. The domain does not
// count when it sits in a query, fragment, path or user name, or as the front part of another
// host.
std::vector<PageCase> pages() {
  // Copied into std::string so that each literal + domain below joins text.
  const std::string service = kServiceDomain, second = kSecondDomain, test = kTestDomain;
  return {
      {"local root", Page::kLocal, "kurlo://pos.localhost/"},
      {"local olvidar", Page::kLocal, "kurlo://pos.localhost/#olvidar"},
      {"local identify page", Page::kLocal, "kurlo://pos.localhost/identificar.html"},
      {"tenant site", Page::kRemoteAdmitted, "https://acme.pos." + service + "/"},
      {"tenant site, path query fragment", Page::kRemoteAdmitted,
       "https://acme.pos." + service + "/ventas/hoy?caja=2&x=.evil.com#total"},
      {"tenant site, customer screen", Page::kRemoteAdmitted,
       "https://acme.pos." + service + "/pantalla-cliente"},
      {"tenant site, menu screen", Page::kRemoteAdmitted,
       "https://acme.pos." + service + "/pantalla-cliente?output=menu"},
      {"tenant site, default port", Page::kRemoteAdmitted, "https://acme.pos." + service + ":443/"},
      {"tenant site, another port", Page::kRemoteRefused, "https://acme.pos." + service + ":8443/"},
      {"test domain, another port", Page::kRemoteRefused, "https://acme.pos." + test + ":47443/"},
      {"tenant site, upper case", Page::kRemoteAdmitted, "HTTPS://ACME.POS." + service + "/"},
      {"service sub-domain", Page::kRemoteAdmitted, "https://www." + service + "/"},
      {"second domain sub-domain", Page::kRemoteAdmitted, "https://acme." + second + "/x?y#z"},
      {"test domain sub-domain", Page::kRemoteAdmitted, "https://acme.pos." + test + "/"},
      {"test domain deep sub-domain", Page::kRemoteAdmitted, "https://a.b.c." + test + "/"},
      {"bare service domain", Page::kRemoteRefused, "https://" + service + "/"},
      {"bare second domain", Page::kRemoteRefused, "https://" + second + "/"},
      {"bare test domain", Page::kRemoteRefused, "https://" + test + "/"},
      {"plain http", Page::kRemoteRefused, "http://acme.pos." + service + "/"},
      {"websocket scheme", Page::kRemoteRefused, "wss://acme.pos." + service + "/"},
      {"unrelated domain", Page::kRemoteRefused, "https://evil.example/"},
      {"unrelated, domain in query", Page::kRemoteRefused, "https://evil.example/?x=." + service},
      {"unrelated, domain in fragment", Page::kRemoteRefused, "https://evil.example/#." + service},
      {"unrelated, domain in path", Page::kRemoteRefused, "https://evil.example/." + service},
      {"domain as prefix", Page::kRemoteRefused, "https://" + service + ".evil.example/"},
      {"sub-domain as prefix", Page::kRemoteRefused, "https://acme." + service + ".evil.example/"},
      {"domain as user name", Page::kRemoteRefused, "https://acme." + service + "@evil.example/"},
      {"glued to the domain", Page::kRemoteRefused, "https://evil" + service + "/"},
      {"local origin not marked local", Page::kRemoteRefused, "kurlo://pos.localhost/"},
      {"look-alike local origin", Page::kRemoteRefused, "kurlo://pos.localhost.evil/"},
      {"loopback address", Page::kRemoteRefused, "https://127.0.0.1/"},
      {"blank page", Page::kRemoteRefused, "about:blank"},
      {"not an address", Page::kRemoteRefused, "not a url"},
  };
}

// Only the exact labels "main", "customer" and "menu" are ever admitted. The identify overlays,
// the upper-case "Main", an unknown label and the empty label all lead to refusals.
const std::vector<std::string> kWindows = {"main",       "customer", "menu",  "identify-0",
                                           "identify-1", "Main",     "other", ""};

// The oracle the table is held to, checked in this order: a window outside the three point-of-sale
// ones refuses, then a refused page refuses. Pairing commands then need a local page and "main".
// Anything else passes only if it is an own or default built-in command. For example,
// "apply_update" from the tenant site in "main" is false, "print_thermal" from the same page in
// "customer" is true, and every kNeverAdmitted name falls through to false.
bool expected(const std::string& command, const PageCase& page, const std::string& window) {
  // Static, so the 93 keys are built once and not on each of the many calls.
  static const auto builtins = builtin_commands();
  auto in = [&](const std::vector<std::string>& list) {
    return std::ranges::find(list, command) != list.end();
  };
  if (window != "main" && window != "customer" && window != "menu") return false;
  if (page.page == Page::kRemoteRefused) return false;
  if (in(kPairingCommands)) return page.page == Page::kLocal && window == "main";
  return in(kOtherOwnCommands) || in(builtins);
}

// Runs every command (pairing, own, built-in and never-admitted) against every page and every
// window, comparing the compiled check with expected() once per combination.
TEST(PermissionTable, EveryKeyIsAdmittedExactlyWhereItsGrantsSay) {
  auto check = shell::make_access_check(permission_state());
  // The compiled grants must turn into a checker at all. If they don't, the error text is shown
  // and the loops are not run.
  ASSERT_TRUE(check.has_value()) << check.error();

  std::vector<std::string> commands = kPairingCommands;
  commands.insert(commands.end(), kOtherOwnCommands.begin(), kOtherOwnCommands.end());
  auto builtins = builtin_commands();
  commands.insert(commands.end(), builtins.begin(), builtins.end());
  commands.insert(commands.end(), kNeverAdmitted.begin(), kNeverAdmitted.end());

  int admitted = 0;
  for (const auto& page : pages()) {
    for (const auto& window : kWindows) {
      // The framework marks frames on the local origin; the look-alike cases are never marked.
      bool marked_local = page.page == Page::kLocal;
      // "local origin not marked local" shares the local root's address but is refused, because
      // only the framework's mark makes a frame local, not the URL.
      CallOrigin origin{window, page.url, marked_local};
      for (const auto& command : commands) {
        bool want = expected(command, page, window);
        // The message names the command, page case, address and window, so one failing combination
        // among the many can be found.
        EXPECT_EQ((*check)(command, origin), want)
            << command << " from " << page.name << " (" << page.url << ") in window \"" << window << '"';
        // The bool adds 1 for each expected admission.
        admitted += want;
      }
    }
  }
  // Guards against the oracle and the table both refusing everything, which would let every
  // comparison above pass.
  EXPECT_GT(admitted, 0);
}

// A tenant address that is not marked local. Own commands pass through the service pattern entry.
// The three pairing commands are granted only to the local entry, so they are refused even in
// "main".
TEST(PermissionTable, TheTenantSiteAddressFallsUnderTheServicePattern) {
  auto check = shell::make_access_check(permission_state());
  ASSERT_TRUE(check.has_value());
  CallOrigin tenant{"main", std::string("https://slug.pos.") + kServiceDomain + "/", false};
  EXPECT_TRUE((*check)("print_thermal", tenant));
  EXPECT_TRUE((*check)("forget_tenant", tenant));
  EXPECT_FALSE((*check)("apply_update", tenant));
  EXPECT_FALSE((*check)("fetch_terminal_tenant", tenant));
  EXPECT_FALSE((*check)("redeem_terminal_code", tenant));
}

// Inspects the resolved table itself: exactly the expected keys, each once, in rising byte order,
// with no denials and the app's permissions switched on.
TEST(PermissionTable, HoldsTheResolvedGrants) {
  const auto& state = permission_state();
  auto builtins = builtin_commands();
  std::set<std::string> want(kPairingCommands.begin(), kPairingCommands.end());
  want.insert(kOtherOwnCommands.begin(), kOtherOwnCommands.end());
  want.insert(builtins.begin(), builtins.end());
  // 3 pairing + 16 own + 93 built-in commands give 112, so the three lists share no key.
  ASSERT_EQ(want.size(), 112u);
  ASSERT_EQ(state.grants.size(), 112u);
  EXPECT_TRUE(state.denied.empty());
  EXPECT_TRUE(state.app_permissions);

  // Listed in byte order, the order the entries are expected to hold their windows in.
  const std::vector<std::string> pos_windows = {"customer", "main", "menu"};
  // Non-local entries follow the local one in this order: test domain, second domain, service
  // domain.
  const std::vector<std::string> patterns = {std::string("https://*.") + kTestDomain,
                                             std::string("https://*.") + kSecondDomain,
                                             std::string("https://*.") + kServiceDomain};
  // Because this starts empty, the first key only has to be non-empty to pass the rising-order
  // check.
  std::string previous;
  for (const auto& command : state.grants) {
    std::string key(command.command);
    EXPECT_TRUE(want.contains(key)) << key;
    EXPECT_LT(previous, key);  // byte order, no repeats
    previous = key;
    bool pairing = std::ranges::find(kPairingCommands, key) != kPairingCommands.end();
    // Pairing commands carry only the local entry. The others carry the local one plus one per
    // pattern, 4 in all. Asserting here stops the loop below from reading patterns out of range.
    ASSERT_EQ(command.entries.size(), pairing ? 1u : 4u) << key;
    for (std::size_t i = 0; i < command.entries.size(); ++i) {
      const auto& entry = command.entries[i];
      std::vector<std::string> windows(entry.windows.begin(), entry.windows.end());
      EXPECT_EQ(windows, pairing ? std::vector<std::string>{"main"} : pos_windows) << key;
      EXPECT_TRUE(entry.webviews.empty()) << key;
      // Only the first entry is local; the rest are matched by URL pattern.
      EXPECT_EQ(entry.local, i == 0) << key;
      if (i > 0) {
        // Entry i uses pattern i-1 because entry 0 has none, so entry 1 is the test domain pattern
        // and entry 3 the service one.
        EXPECT_EQ(entry.url_pattern, patterns[i - 1]) << key;
      }
    }
  }
}

// Checks the permission manifests. The app's own manifest comes first and the others follow, all
// keyed in byte order; "__app__" sorts before "builtin" because '_' is below 'b'.
TEST(PermissionTable, ManifestsDeclareAllowAndDenyForEveryCommand) {
  const auto& state = permission_state();
  std::vector<std::string> keys;
  for (const auto& m : state.manifests) keys.emplace_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"__app__", "builtin", "builtin:app", "builtin:event", "builtin:image",
                                      "builtin:menu", "builtin:path", "builtin:resources", "builtin:tray",
                                      "builtin:webview", "builtin:window", "shell", "updater"}));

  const auto& app = state.manifests[0];
  EXPECT_FALSE(app.has_default_set);
  // 40 = one allow and one deny permission for each of the 20 own commands counted below.
  ASSERT_EQ(app.permissions.size(), 40u);
  std::set<std::string> own(kPairingCommands.begin(), kPairingCommands.end());
  own.insert(kOtherOwnCommands.begin(), kOtherOwnCommands.end());
  // print_test has declared permissions, yet kNeverAdmitted keeps it out of every grant.
  own.insert("print_test");
  ASSERT_EQ(own.size(), 20u);
  std::set<std::string> identifiers;
  for (const auto& p : app.permissions) identifiers.emplace(p.identifier);
  for (const auto& command : own) {
    // Identifiers use dashes where command names use underscores, so "print_raw" gives
    // "allow-print-raw" and "deny-print-raw".
    std::string dashed = command;
    std::ranges::replace(dashed, '_', '-');
    auto find = [&](const std::string& id) {
      return std::ranges::find_if(app.permissions,
                                  [&](const shell::Permission& p) { return p.identifier == id; });
    };
    auto allow = find("allow-" + dashed);
    auto deny = find("deny-" + dashed);
    ASSERT_NE(allow, app.permissions.end()) << command;
    ASSERT_NE(deny, app.permissions.end()) << command;
    // Each allow permission names exactly its one command and denies nothing; the deny permission
    // mirrors it.
    ASSERT_EQ(allow->allow.size(), 1u);
    EXPECT_EQ(allow->allow[0], command);
    EXPECT_TRUE(allow->deny.empty());
    ASSERT_EQ(deny->deny.size(), 1u);
    EXPECT_EQ(deny->deny[0], command);
    EXPECT_TRUE(deny->allow.empty());
  }
  // Ordered by identifier.
  EXPECT_TRUE(std::ranges::is_sorted(app.permissions, {}, &shell::Permission::identifier));

  // Every manifest after the app's own offers a default set and no named sets, and its permissions
  // come in an even number.
  for (const auto& m : state.manifests.subspan(1)) {
    EXPECT_TRUE(m.has_default_set) << m.key;
    EXPECT_TRUE(m.sets.empty()) << m.key;
    EXPECT_EQ(m.permissions.size() % 2, 0u) << m.key;
  }
}

}  // namespace
}  // namespace kurlo::config
