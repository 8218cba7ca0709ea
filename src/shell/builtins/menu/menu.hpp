// Menus as pages build them: a tree of nodes held by the application. GTK menus are built from the
// tree wherever a menu shows (a window's menu bar, a tray icon, a pop-up) and follow its changes, so
// one menu may show in several places at once. This is what the other groups use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/builtins/menu/build.hpp"
#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// The root menu named by the argument `key` (kind "Menu").
Result<std::shared_ptr<MenuNode>> menu_arg(AppInner& app, const Call& call, std::string_view key);

// Shows `menu` (null: an empty menu) at a place of another group, `owner`: `put` takes each new GTK
// copy (a floating reference) and puts it in place, now and after changes of the menu. Refuses a
// copy that would take the menu's page past its limit of shown menu items.
Status place_menu(AppInner& app, std::uint32_t owner, std::shared_ptr<MenuNode> menu,
                  std::function<void(GtkWidget* menu)> put);
void remove_menu_place(AppInner& app, std::uint32_t owner);
// Refuses one more copy of `menu` where it would take its page past that limit.
Status check_menu_copy(AppInner& app, const MenuNode& menu);

}  // namespace kurlo::shell::builtins
