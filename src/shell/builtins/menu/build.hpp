// Builds GTK menus from the menu model. A page decides how deep and how wide its menus are, so a
// build stops at the menu limits whatever the tree holds.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// How far one build has gone; a menu that changed after its checks is still shown bounded.
struct Building {
  std::size_t depth = 1;
  std::uint64_t items = 0;
};

// Builds a GTK menu (floating reference) from a menu or submenu. `window` is the label of the
// window that the predefined items act on; empty means the focused window.
GtkWidget* build_gtk_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel,
                          const std::string& window);

// Appends the items of `menu` to `shell` (a menu bar, say).
void fill_menu_shell(AppInner& app, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, Building& building);

}  // namespace kurlo::shell::builtins
