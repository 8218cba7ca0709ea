// Where menus show: windows' menu bars, pop-ups and the places of other groups (tray icons). Each
// place shows its own GTK copy of a menu. A change of a node's text or state reaches the copies
// that show the node in place; a change of what a menu holds builds the copies that show it again,
// once, when the main loop is next idle, so that a burst of changes costs one build.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/builtins/menu/build.hpp"
#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

struct Place {
  std::shared_ptr<MenuNode> menu;  // null: an empty menu
  BuiltMenu built;                 // the copy on show
  bool stale = false;              // built again when the main loop is idle (a pop-up's: when next shown)
};

// A window's menu bar.
struct WindowMenu : Place {
  bool from_app = false;
  // To tell a window from a later one of the same label: a weak pointer, emptied when the window
  // is finalized, so a later window at the same address is not taken for it.
  GtkWidget* window = nullptr;
  GtkAccelGroup* accel = nullptr;
};

// A place of another group, which takes each new copy through `put`.
struct OtherPlace : Place {
  std::function<void(GtkWidget* menu)> put;
};

// A pop-up asked for and not yet shown: the last one asked for in its window, and that call's answer.
struct PendingPopup {
  std::shared_ptr<MenuNode> menu;
  GdkRectangle at{0, 0, 1, 1};  // in the window's coordinates
  GPtr<GtkWidget> window;       // the window asked for, not a later one of its label
  std::optional<Resolver> resolver;
};

struct MenuState {
  MenuState() = default;
  MenuState(const MenuState&) = delete;
  MenuState& operator=(const MenuState&) = delete;
  ~MenuState();

  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, WindowMenu> windows;   // by window label
  // The pop-up copy of a window, by its label, kept after it closes for the next pop-up of its menu.
  std::map<std::string, Place> popups;
  std::map<std::string, PendingPopup> pending_popups;  // by window label
  std::map<std::uint32_t, OtherPlace> others;  // by owner
  guint rebuild_source = 0;
  guint popup_source = 0;
};

MenuState& menu_state(AppInner& app);

// Calls `f(place)` for every place whose copy is on show.
void for_each_shown(MenuState& state, const std::function<void(const Place&)>& f);

// The node's text or state changed: its widgets show it.
void refresh_node(AppInner& app, const MenuNode& node);
// What the node holds (or its accelerator) changed: the copies that show it are built again.
void rebuild_node(AppInner& app, const MenuNode& node);

// Drops the pop-up copies of `page`'s menus that are not on show, but for those in `keep`; answers
// whether it dropped any. A copy kept for the next pop-up gives way to copies a page shows.
bool drop_hidden_popups(AppInner& app, const PageBudget* page, const std::vector<const Place*>& keep);

// Puts `menu` on the window; answers the menu it had.
Json set_window_menu(AppInner& app, WindowEntry& e, std::shared_ptr<MenuNode> menu, bool from_app);

}  // namespace kurlo::shell::builtins
