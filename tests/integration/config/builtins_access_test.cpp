// What pages may not reach: built-in commands outside the grants, from the tenant's page in a granted
// window, and every built-in command from a window that no grant names.
#include <gtest/gtest.h>

#include "builtin_page.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

// The exact refusal text each row expects.
Json refused(const std::string& command) {
  return Json{{"err", "Command " + command + " not allowed by ACL"}};
}

// Every row is called with an empty object and must be refused.
std::vector<CallRow> refusals(const std::vector<std::string>& commands) {
  std::vector<CallRow> rows;
  for (const auto& c : commands) rows.push_back({c, Json::object(), refused(c)});
  return rows;
}

TEST(BuiltinAccess, CommandsOutsideTheGrantsAreRefusedToTheTenantPage) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Besides commands outside the grants, the list holds malformed names: an empty command after
  // the prefix, an empty name after '|', a capitalised prefix or name, a trailing space, an
  // unknown image command, and names with no builtin prefix at all. Each must get the same
  // refusal.
  const auto rows = refusals({
      "builtin:window|close",
      "builtin:window|destroy",
      "builtin:window|create",
      "builtin:window|set_size",
      "builtin:window|set_position",
      "builtin:window|set_fullscreen",
      "builtin:window|maximize",
      "builtin:window|minimize",
      "builtin:window|hide",
      "builtin:window|show",
      "builtin:window|set_focus",
      "builtin:window|start_dragging",
      "builtin:window|set_cursor_icon",
      "builtin:window|set_always_on_top",
      "builtin:webview|create_webview",
      "builtin:webview|close",
      "builtin:webview|set_webview_size",
      "builtin:webview|set_webview_zoom",
      "builtin:webview|print",
      "builtin:webview|clear_all_browsing_data",
      "builtin:app|default_window_icon",
      "builtin:app|app_hide",
      "builtin:app|app_show",
      "builtin:app|set_app_theme",
      "builtin:app|fetch_data_store_identifiers",
      "builtin:updater|check",
      "builtin:updater|download",
      "builtin:updater|install",
      "builtin:updater|download_and_install",
      "builtin:shell|execute",
      "builtin:shell|spawn",
      "builtin:shell|kill",
      "builtin:shell|stdin_write",
      "builtin:image|nope",
      "builtin:",
      "builtin:window|",
      "BUILTIN:window|is_maximized",
      "builtin:window|is_maximized ",
      "builtin:window|IS_MAXIMIZED",
      "print_test",
      "no_such_command",
  });
  // Default options: window "main" and the remote tenant page.
  auto run = run_page(rows);
  expect_answers(rows, run);
}

TEST(BuiltinAccess, AWindowThatNoGrantNamesMayCallNoBuiltInCommand) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const auto rows =
      refusals({"builtin:app|name", "builtin:event|listen", "builtin:event|emit",
                "builtin:window|is_maximized", "builtin:window|toggle_maximize", "builtin:menu|new",
                "builtin:tray|new", "builtin:path|join", "builtin:image|new", "builtin:resources|close",
                "builtin:webview|toggle_devtools", "builtin:shell|open"});
  PageOptions options;
  // identify-0 is a window label that no grant names.
  options.window = "identify-0";
  // Goes through the page API's event.listen rather than call, and turns a rejection into its
  // text.
  options.after = R"(
    return await api.event.listen('x', () => {}).then(() => 'listening', e => String(e));
  )";
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  // The page API's listen is refused with the same text as a direct invoke.
  EXPECT_EQ(run.extra, "Command builtin:event|listen not allowed by ACL");
}

}  // namespace
}  // namespace kurlo::test
