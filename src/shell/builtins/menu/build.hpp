// Builds GTK menus from the menu model. A page decides how deep and how wide its menus are, so a
// build stops at the menu limits whatever the tree holds.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// One GTK copy of a menu: its top widget (a menu or a menu bar) and every item widget by the id of
// the node it shows, so that a change of one node reaches its widgets in place. The widgets live
// as long as the top widget; `top` turns null when that is destroyed.
class BuiltMenu {
 public:
  BuiltMenu() = default;
  BuiltMenu(const BuiltMenu&) = delete;
  BuiltMenu& operator=(const BuiltMenu&) = delete;
  ~BuiltMenu() { reset(nullptr); }

  GtkWidget* top() const { return top_; }
  // Starts a new copy under `top` (or none); the old widgets are forgotten, not destroyed.
  void reset(GtkWidget* top);
  void add(std::uint32_t rid, GtkWidget* item) { items_.emplace(rid, item); }
  // Whether the copy shows the node; false once `top` is gone.
  bool shows(std::uint32_t rid) const { return top_ && items_.contains(rid); }
  // The item widgets that show the node; none once `top` is gone.
  auto items_of(std::uint32_t rid) const {
    return top_ ? items_.equal_range(rid) : std::make_pair(items_.end(), items_.end());
  }

 private:
  GtkWidget* top_ = nullptr;  // weak
  std::unordered_multimap<std::uint32_t, GtkWidget*> items_;
};

// Builds a GTK menu (floating reference) from a menu or submenu into `built`. `window` is the
// label of the window that the predefined items act on; empty means the focused window.
GtkWidget* build_gtk_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel,
                          const std::string& window, BuiltMenu& built);

// Builds the items of `menu` into `shell` (a menu bar, say), which becomes the top of `built`.
void fill_menu_shell(AppInner& app, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, BuiltMenu& built);

// Shows the node's text, enabled state, check mark and icon on an item built from it. The
// accelerator is not changed here.
void refresh_item(GtkWidget* item, const MenuNode& node);

}  // namespace kurlo::shell::builtins
