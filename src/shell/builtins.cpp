/*
 * Builds the table of built-in commands once, from each group's add function, and runs the tray
 * icon file and page resource cleanup before and after the event loop.
 */
#include "shell/builtins.hpp"

#include "shell/builtins/support.hpp"
#include "shell/builtins/tray_icon_files.hpp"

namespace kurlo::shell {

const std::map<std::string, BuiltinCommand, std::less<>>& builtin_commands() {
  // A static local, so the table is built once on first call and shared by all callers afterwards.
  static const builtins::Table commands = [] {
    builtins::Table table;
    builtins::add_app(table);
    builtins::add_event(table);
    builtins::add_image(table);
    builtins::add_menu(table);
    builtins::add_path(table);
    builtins::add_resources(table);
    builtins::add_tray(table);
    builtins::add_webview(table);
    builtins::add_window(table);
    builtins::add_opener(table);
    return table;
  }();
  return commands;
}

void prepare_builtins(AppInner& app) { builtins::remove_stale_tray_icon_files(app); }

void release_builtin_resources(AppInner& app) {
  builtins::release_all_page_resources(app);
  builtins::remove_own_tray_icon_files(app);
}

}  // namespace kurlo::shell
