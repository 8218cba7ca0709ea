// Where menus show: windows' menu bars and the places other groups register (tray icons). Each
// shows its own GTK copy of a menu, built again after any change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

struct WindowMenu {
  std::shared_ptr<MenuNode> menu;
  bool from_app = false;
  GtkWidget* window = nullptr;  // to tell a window from a later one of the same label
  GtkWidget* bar = nullptr;     // weak
  GtkAccelGroup* accel = nullptr;
};

struct MenuState {
  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, WindowMenu> windows;
  std::map<std::uint32_t, std::function<void()>> watchers;
};

MenuState& menu_state(AppInner& app);

// Rebuilds every place that shows a menu; windows that closed are forgotten.
void menus_changed(AppInner& app);

// Puts `menu` on the window; answers the menu it had.
Json set_window_menu(AppInner& app, WindowEntry& e, std::shared_ptr<MenuNode> menu, bool from_app);

}  // namespace kurlo::shell::builtins
