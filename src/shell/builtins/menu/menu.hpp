// Menus as pages build them: a tree of nodes held by the application. GTK menus are built from the
// tree wherever a menu shows (a window's menu bar, a tray icon, a pop-up) and built again after any
// change, so one menu may show in several places at once. This is what the other groups use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/builtins/menu/build.hpp"
#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// The root menu named by the argument `key` (kind "Menu").
Result<std::shared_ptr<MenuNode>> menu_arg(AppInner& app, const Call& call, std::string_view key);

// Places that show a menu and must be rebuilt when any menu changes, by owner.
void watch_menus(AppInner& app, std::uint32_t owner, std::function<void()> rebuild);
void unwatch_menus(AppInner& app, std::uint32_t owner);

}  // namespace kurlo::shell::builtins
