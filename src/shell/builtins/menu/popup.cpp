// Pop-up menus over a window, opened by a page: one at a time in each window. A newer one closes
// the one before, and its pointer and keyboard grab go with it.
//
// A window keeps the GTK copy of its last pop-up's menu once it closes: laying out a large menu
// the first time costs seconds of the main thread, showing it again milliseconds. Changes reach the
// kept copy like any other copy. Pop-ups asked for in a burst are shown once, the last one, when
// the main loop has answered what else waits.
#include <algorithm>
#include <memory>
#include <utility>

#include "shell/builtins/menu/build.hpp"
#include "shell/builtins/menu/commands.hpp"
#include "shell/builtins/menu/limits.hpp"
#include "shell/builtins/menu/places.hpp"
#include "shell/builtins/menu/reading.hpp"

namespace kurlo::shell::builtins {
namespace {

void close_popup(Place& popup) {
  GtkWidget* menu = popup.built.top();
  popup.built.reset(nullptr);
  popup.menu = nullptr;
  popup.stale = false;
  if (!menu) return;
  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
}

// The copy of `menu` for the window's pop-ups: the kept one while it shows the menu as it is.
GtkWidget* popup_copy(AppInner& app, WindowEntry& e, Place& popup, const std::shared_ptr<MenuNode>& menu) {
  // An open copy moves where it is asked for, keeping its grab: released and taken again at once,
  // the grab's end would reach the menu after its new start and close it.
  if (GtkWidget* kept = popup.built.top(); kept && popup.menu == menu && !popup.stale) return kept;
  close_popup(popup);
  popup.menu = menu;
  GtkWidget* gtk_menu = build_gtk_menu(app, *menu, nullptr, e.label, popup.built);
  gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), e.window, nullptr);
  // It goes with its window.
  g_signal_connect_object(e.window, "destroy", G_CALLBACK(gtk_widget_destroy), gtk_menu, G_CONNECT_SWAPPED);
  return gtk_menu;
}

Status show_popup(AppInner& app, PendingPopup& pending, const std::string& label) {
  WindowEntry* e = app.find(label);
  GdkWindow* gdk_window = e && e->window == pending.window.get() ? gtk_widget_get_window(e->window) : nullptr;
  if (!gdk_window) return fail(std::string(msg::kMenuNotShown));
  Place& popup = menu_state(app).popups[label];
  // The menu may have grown, or other copies come, since the call.
  if (auto r = check_shown(app, *pending.menu, 1, {&popup}); !r) return r;
  GtkWidget* gtk_menu = popup_copy(app, *e, popup, pending.menu);
  // A page call is not an input event; the menu still needs one to take the pointer.
  std::unique_ptr<GdkEvent, decltype([](GdkEvent* e) { gdk_event_free(e); })> trigger(
      gdk_event_new(GDK_BUTTON_PRESS));
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 3;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e->window));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_event_set_device(trigger.get(), pointer);
  gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk_window, &pending.at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
  if (!gtk_widget_get_visible(gtk_menu)) {
    close_popup(popup);
    return fail(std::string(msg::kMenuNotShown));
  }
  return {};
}

gboolean show_pending(gpointer data) {
  auto app = static_cast<std::weak_ptr<AppInner>*>(data)->lock();
  if (!app) return G_SOURCE_REMOVE;
  auto& state = menu_state(*app);
  state.popup_source = 0;
  auto pending = std::exchange(state.pending_popups, {});
  for (auto& [label, p] : pending) {
    if (auto r = show_popup(*app, p, label); !r) {
      p.resolver->reject(r.error());
    } else {
      p.resolver->resolve(nullptr);
    }
  }
  return G_SOURCE_REMOVE;
}

// Held by the page's resource table: what it popped up goes with its document.
struct PagePopups {
  std::weak_ptr<AppInner> app;
  const PageBudget* page = nullptr;

  PagePopups() = default;
  PagePopups(const PagePopups&) = delete;
  PagePopups& operator=(const PagePopups&) = delete;
  ~PagePopups() {
    auto inner = app.lock();
    if (!inner || !page) return;
    auto& state = menu_state(*inner);
    for (auto& [label, place] : state.popups)
      if (place.menu && place.menu->budget.get() == page) close_popup(place);
    std::erase_if(state.pending_popups, [this](auto& entry) {
      if (entry.second.menu->budget.get() != page) return false;
      entry.second.resolver->reject(std::string(msg::kMenuNotShown));
      return true;
    });
  }
};

}  // namespace

void popup_menu(AppInner& app, Call& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.resolver.reject(menu.error());
  auto entry = target_window(app, call);
  if (!entry) return call.resolver.reject(entry.error());
  WindowEntry& e = **entry;
  GdkWindow* gdk_window = gtk_widget_get_window(e.window);
  if (!gdk_window) return call.resolver.reject(std::string(msg::kMenuNotShown));

  // `at` is in the page's CSS pixels from the web view's corner; by default the menu opens at the
  // pointer.
  GdkRectangle rect{0, 0, 1, 1};
  auto payload = object_payload(call, "at");
  if (!payload) return call.resolver.reject(payload.error());
  if (auto at = (*payload)->find("at"); at != (*payload)->end() && !at->is_null()) {
    auto x = at->is_object() && at->contains("x") ? Json((*at)["x"]) : Json(nullptr);
    auto y = at->is_object() && at->contains("y") ? Json((*at)["y"]) : Json(nullptr);
    double px = 0, py = 0;
    if (!at->is_object() || !read_value(x, px) || !read_value(y, py))
      return call.resolver.reject(
          msg::invalid_args("at", call.command, reason::invalid_type(*at, "a position {x, y}")));
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(e.view), e.window, static_cast<int>(px), static_cast<int>(py),
                                     &wx, &wy);
    rect.x = wx;
    rect.y = wy;
  } else if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e.window))) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat))
      gdk_window_get_device_position(gdk_window, pointer, &rect.x, &rect.y, nullptr);
  }

  auto& state = menu_state(app);
  if (auto r = check_shown(app, **menu, 1, {&state.popups[e.label]}); !r) return call.resolver.reject(r.error());
  auto& hold = resources(app, call).attached<PagePopups>();
  hold.app = app.weak_from_this();
  hold.page = (*menu)->budget.get();

  // A newer pop-up takes the place of one still waiting, as it would close it once shown.
  PendingPopup& pending = state.pending_popups[e.label];
  if (pending.resolver) pending.resolver->resolve(nullptr);
  pending.menu = *menu;
  pending.at = rect;
  pending.window.reset(GTK_WIDGET(g_object_ref(e.window)));
  pending.resolver = call.resolver;
  // Below the page's calls and the drawing: a burst is answered before its one pop-up is shown.
  if (!state.popup_source)
    state.popup_source = g_idle_add_full(
        G_PRIORITY_LOW, show_pending, new std::weak_ptr<AppInner>(app.weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<AppInner>*>(data); });
}

bool drop_hidden_popups(AppInner& app, const PageBudget* page, const std::vector<const Place*>& keep) {
  bool dropped = false;
  for (auto& [label, place] : menu_state(app).popups) {
    GtkWidget* copy = place.built.top();
    if (!copy || gtk_widget_get_visible(copy) || !place.menu || place.menu->budget.get() != page) continue;
    if (std::find(keep.begin(), keep.end(), &place) != keep.end()) continue;
    close_popup(place);
    dropped = true;
  }
  return dropped;
}

}  // namespace kurlo::shell::builtins
