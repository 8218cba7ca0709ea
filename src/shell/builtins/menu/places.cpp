#include "shell/builtins/menu/places.hpp"

#include "shell/builtins/menu/build.hpp"
#include "shell/builtins/menu/menu.hpp"

namespace kurlo::shell::builtins {
namespace {

void clear_bar(WindowMenu& wm) {
  if (wm.bar) {
    g_object_remove_weak_pointer(G_OBJECT(wm.bar), reinterpret_cast<gpointer*>(&wm.bar));
    gtk_widget_destroy(wm.bar);
    wm.bar = nullptr;
  }
  if (wm.accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(wm.window), wm.accel);
    g_object_unref(wm.accel);
    wm.accel = nullptr;
  }
}

// The web view sits directly in its window until a menu bar comes; then both go into a box.
GtkBox* menu_box(WindowEntry& e) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(e.window));
  if (child != GTK_WIDGET(e.view)) return GTK_BOX(child);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref(e.view);
  gtk_container_remove(GTK_CONTAINER(e.window), GTK_WIDGET(e.view));
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(e.view), TRUE, TRUE, 0);
  g_object_unref(e.view);
  gtk_container_add(GTK_CONTAINER(e.window), box);
  gtk_widget_show(box);
  return GTK_BOX(box);
}

void show_bar(AppInner& app, WindowEntry& e, WindowMenu& wm) {
  clear_bar(wm);
  wm.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(e.window), wm.accel);
  GtkWidget* bar = gtk_menu_bar_new();
  Building building;
  fill_menu_shell(app, GTK_MENU_SHELL(bar), *wm.menu, wm.accel, e.label, building);
  GtkBox* box = menu_box(e);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(box, bar, 0);
  gtk_widget_show_all(bar);
  wm.bar = bar;
  g_object_add_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&wm.bar));
}

}  // namespace

MenuState& menu_state(AppInner& app) { return builtin_state<MenuState>(app); }

void menus_changed(AppInner& app) {
  auto& state = menu_state(app);
  for (auto it = state.windows.begin(); it != state.windows.end();) {
    WindowEntry* e = app.find(it->first);
    if (!e || e->window != it->second.window) {
      if (it->second.accel) g_object_unref(it->second.accel);
      if (it->second.bar)
        g_object_remove_weak_pointer(G_OBJECT(it->second.bar), reinterpret_cast<gpointer*>(&it->second.bar));
      it = state.windows.erase(it);
      continue;
    }
    show_bar(app, *e, it->second);
    ++it;
  }
  // Copies: a watcher may change the list.
  auto watchers = state.watchers;
  for (auto& [owner, rebuild] : watchers) rebuild();
}

Json set_window_menu(AppInner& app, WindowEntry& e, std::shared_ptr<MenuNode> menu, bool from_app) {
  auto& state = menu_state(app);
  auto& wm = state.windows[e.label];
  if (wm.window && wm.window != e.window) {
    if (wm.accel) g_object_unref(wm.accel);
    if (wm.bar) g_object_remove_weak_pointer(G_OBJECT(wm.bar), reinterpret_cast<gpointer*>(&wm.bar));
    wm = WindowMenu{};
  }
  Json previous = wm.menu ? describe(*wm.menu) : Json(nullptr);
  wm.menu = std::move(menu);
  wm.from_app = from_app;
  wm.window = e.window;
  show_bar(app, e, wm);
  return previous;
}

void watch_menus(AppInner& app, std::uint32_t owner, std::function<void()> rebuild) {
  menu_state(app).watchers[owner] = std::move(rebuild);
}

void unwatch_menus(AppInner& app, std::uint32_t owner) { menu_state(app).watchers.erase(owner); }

}  // namespace kurlo::shell::builtins
