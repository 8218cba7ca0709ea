// Menus as pages build them: a tree of nodes held by the application. GTK menus are built from the
// tree wherever a menu shows (a window's menu bar, a tray icon, a pop-up) and built again after any
// change, so one menu may show in several places at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

enum class PredefinedItem { Separator, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct MenuNode : Resource {
  MenuKind kind = MenuKind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // as the page wrote it; empty for none
  guint key = 0;
  GdkModifierType modifiers{};
  std::shared_ptr<Image> icon;
  PredefinedItem predefined = PredefinedItem::Separator;
  std::vector<std::shared_ptr<MenuNode>> children;
};

// The root menu named by the argument `key` (kind "Menu").
Result<std::shared_ptr<MenuNode>> menu_arg(AppInner& app, const Call& call, std::string_view key);

// Builds a GTK menu (floating reference) from a menu or submenu. `window` is the label of the
// window that the predefined items act on; empty means the focused window.
GtkWidget* build_gtk_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel,
                          const std::string& window);

// Places that show a menu and must be rebuilt when any menu changes, by owner.
void watch_menus(AppInner& app, std::uint32_t owner, std::function<void()> rebuild);
void unwatch_menus(AppInner& app, std::uint32_t owner);

}  // namespace kurlo::shell::builtins
