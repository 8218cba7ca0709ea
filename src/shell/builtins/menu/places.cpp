/*
 * Keeps the GTK copies of menus in step with the node trees. MenuState holds one Place per window
 * label (a menu bar), per pop-up and per owner of another group. refresh_node updates built items
 * in place. rebuild_node marks the places showing a node as stale and schedules one idle callback,
 * which rebuilds stale bars and other places and forgets window entries whose window is gone. A
 * window entry follows its GTK window through a weak pointer, so a closed window and a new window
 * of the same label are told apart.
 */
#include "shell/builtins/menu/places.hpp"

#include "shell/builtins/menu/limits.hpp"
#include "shell/builtins/menu/menu.hpp"

namespace kurlo::shell::builtins {
namespace {

void clear_bar(WindowMenu& wm) {
  // built is reset before the bar is destroyed. The accelerator group is taken off the window,
  // while it lives, before the last reference is dropped.
  if (GtkWidget* bar = wm.built.top()) {
    wm.built.reset(nullptr);
    gtk_widget_destroy(bar);
  }
  if (wm.accel) {
    if (wm.window) gtk_window_remove_accel_group(GTK_WINDOW(wm.window), wm.accel);
    g_object_unref(wm.accel);
    wm.accel = nullptr;
  }
}

// A window of the label that closed, or a later window of the same label.
void forget_window(WindowMenu& wm) {
  // Unlike clear_bar, it destroys no widget and detaches nothing from the window; it only drops
  // this entry's references.
  wm.built.reset(nullptr);
  if (wm.accel) g_object_unref(wm.accel);
  wm.accel = nullptr;
  wm.menu = nullptr;
  // The weak pointer is removed only while the window lives. Once the window is finalized, GObject
  // has already set wm.window to null.
  if (wm.window) g_object_remove_weak_pointer(G_OBJECT(wm.window), reinterpret_cast<gpointer*>(&wm.window));
  wm.window = nullptr;
  wm.stale = false;
}

// The web view sits directly in its window until a menu bar comes; then both go into a box.
GtkBox* menu_box(WindowEntry& e) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(e.window));
  // Any child other than the view is taken to be the box made earlier.
  if (child != GTK_WIDGET(e.view)) return GTK_BOX(child);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The extra reference keeps the view alive while it is out of any container;
  // gtk_container_remove drops the window's reference to it.
  g_object_ref(e.view);
  gtk_container_remove(GTK_CONTAINER(e.window), GTK_WIDGET(e.view));
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(e.view), TRUE, TRUE, 0);
  g_object_unref(e.view);
  gtk_container_add(GTK_CONTAINER(e.window), box);
  gtk_widget_show(box);
  return GTK_BOX(box);
}

// Always destroys the old bar and accelerator group and builds both afresh from the current tree,
// then clears stale.
void show_bar(AppInner& app, WindowEntry& e, WindowMenu& wm) {
  clear_bar(wm);
  wm.stale = false;
  wm.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(e.window), wm.accel);
  GtkWidget* bar = gtk_menu_bar_new();
  fill_menu_shell(app, GTK_MENU_SHELL(bar), *wm.menu, wm.accel, e.label, wm.built);
  GtkBox* box = menu_box(e);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  // Moving the bar to index 0 keeps it above the view, which was packed at the end.
  gtk_box_reorder_child(box, bar, 0);
  gtk_widget_show_all(bar);
}

void show_other(AppInner& app, OtherPlace& place) {
  place.stale = false;
  // An empty menu stands for none.
  GtkWidget* menu = nullptr;
  if (place.menu) {
    // Each call builds a new GTK menu and hands it to put, which owns placing it.
    menu = build_gtk_menu(app, *place.menu, nullptr, "", place.built);
  } else {
    menu = gtk_menu_new();
    // Recording the empty menu in built makes the place count as shown; with no menu it adds no
    // items to any page.
    place.built.reset(menu);
  }
  place.put(menu);
}

// Builds the stale copies again; windows that closed are forgotten.
void rebuild_stale(AppInner& app) {
  auto& state = menu_state(app);
  for (auto it = state.windows.begin(); it != state.windows.end();) {
    WindowEntry* e = app.find(it->first);
    // An entry whose label no longer resolves to the same GTK window is forgotten here; erase
    // returns the next iterator.
    if (!e || e->window != it->second.window) {
      forget_window(it->second);
      it = state.windows.erase(it);
      continue;
    }
    // Only stale entries that still have a menu are built again.
    if (it->second.stale && it->second.menu) show_bar(app, *e, it->second);
    ++it;
  }
  for (auto& [owner, place] : state.others)
    if (place.stale) show_other(app, place);
}

gboolean on_idle_rebuild(gpointer data) {
  // data holds a weak_ptr, so a callback that runs after the app is gone does nothing.
  // rebuild_source is zeroed before rebuilding, so a rebuild_node during it schedules a new pass.
  // G_SOURCE_REMOVE makes each pass run once, and the destroy notify deletes the weak_ptr.
  if (auto app = static_cast<std::weak_ptr<AppInner>*>(data)->lock()) {
    menu_state(*app).rebuild_source = 0;
    rebuild_stale(*app);
  }
  return G_SOURCE_REMOVE;
}

bool shows(const Place& place, const MenuNode& node) {
  // A place that has built nothing never matches. Otherwise it matches when the node is its root
  // or one of its built items carries the node's rid.
  return place.built.top() && (place.menu.get() == &node || place.built.shows(node.rid));
}

}  // namespace

MenuState::~MenuState() {
  // Pending idle sources are removed so they do not run against this state. Each window is
  // forgotten so no weak pointer is left pointing into freed memory.
  if (rebuild_source) g_source_remove(rebuild_source);
  if (popup_source) g_source_remove(popup_source);
  for (auto& [label, wm] : windows) forget_window(wm);
}

MenuState& menu_state(AppInner& app) { return builtin_state<MenuState>(app); }

// Visits windows, then pop-ups, then other places, and only those with something built.
void for_each_shown(MenuState& state, const std::function<void(const Place&)>& f) {
  for (const auto& [label, place] : state.windows)
    if (place.built.top()) f(place);
  for (const auto& [label, place] : state.popups)
    if (place.built.top()) f(place);
  for (const auto& [owner, place] : state.others)
    if (place.built.top()) f(place);
}

void refresh_node(AppInner& app, const MenuNode& node) {
  for_each_shown(menu_state(app), [&](const Place& place) {
    // One node may appear several times in one place; every built item with its rid is updated, in
    // pop-ups too.
    auto [from, to] = place.built.items_of(node.rid);
    for (auto it = from; it != to; ++it) refresh_item(it->second, node);
  });
}

void rebuild_node(AppInner& app, const MenuNode& node) {
  auto& state = menu_state(app);
  bool any = false;
  auto mark = [&](Place& place) {
    if (!shows(place, node)) return;
    place.stale = true;
    any = true;
  };
  for (auto& [label, place] : state.windows) mark(place);
  for (auto& [owner, place] : state.others) mark(place);
  // A pop-up keeps the copy it opened with; the next one is built again.
  for (auto& [label, place] : state.popups)
    if (shows(place, node)) place.stale = true;
  // At most one idle source is pending at a time.
  if (!any || state.rebuild_source) return;
  state.rebuild_source = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE, on_idle_rebuild, new std::weak_ptr<AppInner>(app.weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<AppInner>*>(data); });
}

Json set_window_menu(AppInner& app, WindowEntry& e, std::shared_ptr<MenuNode> menu, bool from_app) {
  auto& state = menu_state(app);
  auto& wm = state.windows[e.label];
  // What a window of this label that is gone showed is not this window's.
  if (wm.window != e.window) forget_window(wm);
  Json previous = wm.menu ? describe(*wm.menu) : Json(nullptr);
  wm.menu = std::move(menu);
  wm.from_app = from_app;
  // The weak pointer is added once for each window the entry follows.
  if (!wm.window) {
    wm.window = e.window;
    g_object_add_weak_pointer(G_OBJECT(wm.window), reinterpret_cast<gpointer*>(&wm.window));
  }
  // The bar is built at once rather than on the idle pass.
  show_bar(app, e, wm);
  return previous;
}

Status place_menu(AppInner& app, std::uint32_t owner, std::shared_ptr<MenuNode> menu,
                  std::function<void(GtkWidget*)> put) {
  auto& state = menu_state(app);
  auto it = state.others.find(owner);
  // A null menu skips the check, since an empty menu adds no items. Otherwise one new copy
  // replaces the owner's current place, if it has one.
  if (menu) {
    std::vector<const Place*> replaced;
    if (it != state.others.end()) replaced.push_back(&it->second);
    if (auto r = check_shown(app, *menu, 1, replaced); !r) return r;
  }
  auto& place = state.others[owner];
  place.menu = std::move(menu);
  place.put = std::move(put);
  // The place is created or overwritten and shown at once.
  show_other(app, place);
  return {};
}

// Erasing the entry takes it out of for_each_shown, so its items stop counting toward the page's
// limit. An unknown owner changes nothing.
void remove_menu_place(AppInner& app, std::uint32_t owner) { menu_state(app).others.erase(owner); }

}  // namespace kurlo::shell::builtins
