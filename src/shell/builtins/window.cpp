// Window queries and the maximise toggle. Every command takes an optional `label` and otherwise
// speaks of the calling window; positions and sizes are physical pixels.

#include <cstring>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

using Query = Result<Json> (*)(WindowEntry&);

// A window that is not realised yet has no GdkWindow. Its state then reads as no flags set, so the
// fullscreen, minimised and on-top queries answer false rather than fail.
GdkWindowState state_of(WindowEntry& e) {
  GdkWindow* w = gtk_widget_get_window(e.window);
  return w ? gdk_window_get_state(w) : GdkWindowState{};
}

// The window's integer scale factor, used to turn GDK's logical pixels into the physical pixels
// every answer uses.
int scale_of(WindowEntry& e) { return gtk_widget_get_scale_factor(e.window); }

// Turns a query that needs only a window entry into a command body. It resolves the target window
// from the call (its `label`, or the caller's) and passes on a failure to find it before the query
// runs.
Body on_window(Query query) {
  return [query](AppInner& app, Call& call) -> Result<Json> {
    auto entry = target_window(app, call);
    if (!entry) return fail(entry.error());
    return query(**entry);
  };
}

Result<Json> inner_position(WindowEntry& e) {
  int x = 0, y = 0;
  // The origin is the client area's top-left on screen, in logical pixels. An unrealised window
  // answers 0,0.
  if (GdkWindow* w = gtk_widget_get_window(e.window)) gdk_window_get_origin(w, &x, &y);
  int s = scale_of(e);
  return position_json(x * s, y * s);
}

Result<Json> outer_position(WindowEntry& e) {
  GdkRectangle r{};
  // Frame extents include the window manager's decorations, so the outer position and size cover
  // the frame. Without a GdkWindow the rectangle stays zero.
  if (GdkWindow* w = gtk_widget_get_window(e.window)) gdk_window_get_frame_extents(w, &r);
  int s = scale_of(e);
  return position_json(r.x * s, r.y * s);
}

Result<Json> inner_size(WindowEntry& e) {
  int width = 0, height = 0;
  // The size is the client area in logical pixels, scaled below like the positions.
  gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
  int s = scale_of(e);
  return size_json(width * s, height * s);
}

Result<Json> outer_size(WindowEntry& e) {
  GdkRectangle r{};
  if (GdkWindow* w = gtk_widget_get_window(e.window)) gdk_window_get_frame_extents(w, &r);
  int s = scale_of(e);
  return size_json(r.width * s, r.height * s);
}

Result<Json> current_monitor(WindowEntry& e) {
  GdkWindow* w = gtk_widget_get_window(e.window);
  // An unrealised window has no monitor, and the answer is then JSON null.
  GdkMonitor* m = w ? gdk_display_get_monitor_at_window(gtk_widget_get_display(e.window), w) : nullptr;
  return m ? monitor_json(m) : Json(nullptr);
}

Result<Json> primary_monitor(WindowEntry& e) {
  GdkDisplay* d = gtk_widget_get_display(e.window);
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Without a primary output the monitor that holds the desktop's origin stands for it.
  if (!m) m = gdk_display_get_monitor_at_point(d, 0, 0);
  return m ? monitor_json(m) : Json(nullptr);
}

Result<Json> available_monitors(WindowEntry& e) {
  Json out = Json::array();
  GdkDisplay* d = gtk_widget_get_display(e.window);
  // Gives one entry per monitor, in the display's own order.
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
    out.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  return out;
}

Result<Json> cursor_position(WindowEntry& e) {
  GdkDisplay* d = gtk_widget_get_display(e.window);
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  // The pointer position is in logical pixels and is scaled by this window's factor. Without a
  // seat or pointer, the answer is 0,0.
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  int s = scale_of(e);
  return position_json(x * s, y * s);
}

Result<Json> theme(WindowEntry& e) {
  GtkSettings* settings = gtk_widget_get_settings(e.window);
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // The theme is dark when the settings prefer the dark variant or the theme's name ends in "dark"
  // in any case: "Adwaita-Dark" lowers to "adwaita-dark" and counts. Both strings that
  // g_object_get hands back are freed below.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  gchar* lower = name ? g_ascii_strdown(name, -1) : nullptr;
  bool dark = prefer_dark || (lower && g_str_has_suffix(lower, "dark"));
  g_free(lower);
  g_free(name);
  return Json(dark ? "dark" : "light");
}

// WM_CLASS holds the instance name, a zero, the class name and a zero.
Result<Json> wm_class_part(WindowEntry& e, int part) {
  GdkWindow* w = gtk_widget_get_window(e.window);
  if (!w) return Json(nullptr);
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Reads up to 1024 units of the property without deleting it, accepting any type. A failed read
  // or absent data answers null.
  if (!gdk_property_get(w, gdk_atom_intern_static_string("WM_CLASS"), GDK_NONE, 0, 1024, FALSE, &type,
                        &format, &length, &data) ||
      !data)
    return Json(nullptr);
  // The bytes are copied so the property data can be freed at once; the std::string keeps embedded
  // zeros.
  std::string raw(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  g_free(data);
  // Splits at the first zero: "app\0App\0" gives instance "app" and class "App". With no zero the
  // whole text is the instance and the class is empty. A trailing zero after the class is cut off.
  std::size_t zero = raw.find('\0');
  std::string instance = raw.substr(0, zero);
  std::string klass = zero == std::string::npos ? "" : raw.substr(zero + 1);
  if (auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
  return Json(part == 0 ? instance : klass);
}

}  // namespace

void add_window(Table& table) {
  add_group(
      table, "window",
      {
          {"list",
           [](AppInner& app, Call&) -> Result<Json> {
             Json out = Json::array();
             // Labels come in the iteration order of app.windows.
             for (const auto& [label, entry] : app.windows) out.push_back(label);
             return out;
           }},
          {"scale_factor", on_window([](WindowEntry& e) -> Result<Json> { return Json(scale_of(e)); })},
          {"inner_position", on_window(inner_position)},
          {"outer_position", on_window(outer_position)},
          {"inner_size", on_window(inner_size)},
          {"outer_size", on_window(outer_size)},
          {"is_fullscreen", on_window([](WindowEntry& e) -> Result<Json> {
             return Json((state_of(e) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
           })},
          {"is_minimized", on_window([](WindowEntry& e) -> Result<Json> {
             return Json((state_of(e) & GDK_WINDOW_STATE_ICONIFIED) != 0);
           })},
          {"is_maximized", on_window([](WindowEntry& e) -> Result<Json> {
             // Asks GTK's own record of maximisation rather than the GDK state flags used by the
             // other state queries.
             return Json(gtk_window_is_maximized(GTK_WINDOW(e.window)) != 0);
           })},
          {"is_focused", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_window_is_active(GTK_WINDOW(e.window)) != 0);
           })},
          {"is_decorated", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_window_get_decorated(GTK_WINDOW(e.window)) != 0);
           })},
          {"is_resizable", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_window_get_resizable(GTK_WINDOW(e.window)) != 0);
           })},
          // GTK lets a window be maximised exactly when it may be resized.
          {"is_maximizable", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_window_get_resizable(GTK_WINDOW(e.window)) != 0);
           })},
          // Popup windows are outside the window manager: it cannot minimise them.
          {"is_minimizable", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_window_get_window_type(GTK_WINDOW(e.window)) == GTK_WINDOW_TOPLEVEL);
           })},
          {"is_closable", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_window_get_deletable(GTK_WINDOW(e.window)) != 0);
           })},
          {"is_visible", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_widget_get_visible(e.window) != 0);
           })},
          {"is_enabled", on_window([](WindowEntry& e) -> Result<Json> {
             return Json(gtk_widget_get_sensitive(e.window) != 0);
           })},
          {"is_always_on_top", on_window([](WindowEntry& e) -> Result<Json> {
             return Json((state_of(e) & GDK_WINDOW_STATE_ABOVE) != 0);
           })},
          {"title", on_window([](WindowEntry& e) -> Result<Json> {
             const char* t = gtk_window_get_title(GTK_WINDOW(e.window));
             // A window without a title answers the empty string, not null.
             return Json(t ? t : "");
           })},
          {"current_monitor", on_window(current_monitor)},
          {"primary_monitor", on_window(primary_monitor)},
          {"available_monitors", on_window(available_monitors)},
          {"monitor_from_point",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto entry = target_window(app, call);
             if (!entry) return fail(entry.error());
             // Both coordinates are required. A missing or non-numeric one fails before any
             // monitor is looked at.
             auto x = arg<double>(call, "x");
             if (!x) return fail(x.error());
             auto y = arg<double>(call, "y");
             if (!y) return fail(y.error());
             // Points are physical pixels; GDK speaks logical ones.
             GdkDisplay* d = gtk_widget_get_display((*entry)->window);
             for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
               GdkMonitor* m = gdk_display_get_monitor(d, i);
               GdkRectangle r;
               gdk_monitor_get_geometry(m, &r);
               double s = gdk_monitor_get_scale_factor(m);
               // Each monitor's logical rectangle is scaled by that monitor's own factor, with
               // half-open edges. A monitor at logical x 1920, 1280 wide, at scale 2 covers
               // physical x from 3840 up to 6400. The first monitor holding the point is answered,
               // and null if none holds it.
               if (*x >= r.x * s && *x < (r.x + r.width) * s && *y >= r.y * s && *y < (r.y + r.height) * s)
                 return monitor_json(m);
             }
             return Json(nullptr);
           }},
          {"cursor_position", on_window(cursor_position)},
          {"theme", on_window(theme)},
          {"wm_class", on_window([](WindowEntry& e) { return wm_class_part(e, 1); })},
          {"wm_instance", on_window([](WindowEntry& e) { return wm_class_part(e, 0); })},
          {"toggle_maximize", on_window([](WindowEntry& e) -> Result<Json> {
             GtkWindow* w = GTK_WINDOW(e.window);
             // The maximised state is read at call time, and the opposite change is requested. The
             // answer is null either way, without waiting for the window to change.
             if (gtk_window_is_maximized(w)) {
               gtk_window_unmaximize(w);
             } else {
               gtk_window_maximize(w);
             }
             return Json(nullptr);
           })},
      });
}

}  // namespace kurlo::shell::builtins
