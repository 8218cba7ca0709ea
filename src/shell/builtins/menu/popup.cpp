// Pop-up menus over a window, opened by a page: one at a time in each window. A newer one closes
// the one before, whose toplevel window and pointer and keyboard grab go with it.
#include <memory>

#include "shell/builtins/menu/build.hpp"
#include "shell/builtins/menu/commands.hpp"
#include "shell/builtins/menu/limits.hpp"
#include "shell/builtins/menu/places.hpp"
#include "shell/builtins/menu/reading.hpp"

namespace kurlo::shell::builtins {
namespace {

gboolean destroy_later(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  return G_SOURCE_REMOVE;
}

void on_deactivate(GtkMenuShell* shell, gpointer) {
  // Destroyed after the activated item's handler has run. The reference keeps it alive until then
  // where a newer pop-up destroys it first.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, destroy_later, g_object_ref(shell), g_object_unref);
}

void close_popup(Place& popup) {
  GtkWidget* menu = popup.built.top();
  popup.built.reset(nullptr);
  popup.menu = nullptr;
  if (!menu) return;
  gtk_menu_popdown(GTK_MENU(menu));
  gtk_widget_destroy(menu);
}

}  // namespace

Result<Json> popup_menu(AppInner& app, Call& call) {
  auto menu = container_arg(app, call);
  if (!menu) return fail(menu.error());
  auto entry = target_window(app, call);
  if (!entry) return fail(entry.error());
  WindowEntry& e = **entry;
  GdkWindow* gdk_window = gtk_widget_get_window(e.window);
  if (!gdk_window) return fail(std::string(msg::kMenuNotShown));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e.window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;

  // `at` is in the page's CSS pixels from the web view's corner; by default the menu opens at the
  // pointer.
  GdkRectangle rect{0, 0, 1, 1};
  auto payload = object_payload(call, "at");
  if (!payload) return fail(payload.error());
  if (auto at = (*payload)->find("at"); at != (*payload)->end() && !at->is_null()) {
    auto x = at->is_object() && at->contains("x") ? Json((*at)["x"]) : Json(nullptr);
    auto y = at->is_object() && at->contains("y") ? Json((*at)["y"]) : Json(nullptr);
    double px = 0, py = 0;
    if (!at->is_object() || !read_value(x, px) || !read_value(y, py))
      return fail(msg::invalid_args("at", call.command, reason::invalid_type(*at, "a position {x, y}")));
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(e.view), e.window, static_cast<int>(px), static_cast<int>(py),
                                     &wx, &wy);
    rect.x = wx;
    rect.y = wy;
  } else if (pointer) {
    gdk_window_get_device_position(gdk_window, pointer, &rect.x, &rect.y, nullptr);
  }

  Place& popup = menu_state(app).popups[e.label];
  if (auto r = check_shown(app, **menu, 1, {&popup}); !r) return fail(r.error());
  close_popup(popup);
  popup.menu = *menu;
  GtkWidget* gtk_menu = build_gtk_menu(app, **menu, nullptr, e.label, popup.built);
  gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), e.window, nullptr);
  g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(on_deactivate), nullptr);
  // It goes with its window.
  g_signal_connect_object(e.window, "destroy", G_CALLBACK(gtk_widget_destroy), gtk_menu, G_CONNECT_SWAPPED);
  gtk_widget_show_all(gtk_menu);
  // A page call is not an input event; the menu still needs one to take the pointer.
  std::unique_ptr<GdkEvent, decltype([](GdkEvent* e) { gdk_event_free(e); })> trigger(
      gdk_event_new(GDK_BUTTON_PRESS));
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 3;
  if (pointer) gdk_event_set_device(trigger.get(), pointer);
  gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
  if (!gtk_widget_get_visible(gtk_menu)) {
    close_popup(popup);
    return fail(std::string(msg::kMenuNotShown));
  }
  return Json(nullptr);
}

}  // namespace kurlo::shell::builtins
