/*
 * Builds and tracks the shell's windows, each a GTK window holding one WebKit view and kept in
 * AppInner::windows under its unique label. create_window checks the label and web context, builds
 * the view and window from a WindowSpec, registers the entry, attaches the page hooks, shows the
 * window and only then starts the load. Each window's destroy signal goes through a weak reference
 * back to window_destroyed, which drops the entry and, once no window is left, calls quit. quit is
 * the single way out of the GTK main loop and keeps the first exit code it is given.
 */
#include <cstdio>
#include <format>

#include "shell/app_inner.hpp"
#include "shell/main_loop.hpp"

namespace kurlo::shell {

// Leading slashes are stripped so the page joins the origin with exactly one slash: "//index.html"
// and "index.html" both give the origin followed by "/index.html".
std::string local_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::format("{}/{}", kLocalOrigin, page);
}

// Answers nullptr for an unknown label; the pointer stays valid until the entry is erased in
// window_destroyed.
WindowEntry* AppInner::find(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

namespace {

// Handed to the destroy handler; the weak pointer lets a window outlive the AppInner without
// keeping it alive or touching it after it is gone.
struct DestroyData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<DestroyData*>(data);
  if (auto app = d->app.lock()) app->window_destroyed(d->label);
}

// Registered as the closure's destroy notify, so the data is freed once the handler is
// disconnected, which happens when the window is finalized.
void free_destroy_data(gpointer data, GClosure*) { delete static_cast<DestroyData*>(data); }

// Runs every 200 ms while a popup lives; the timer holds its own reference to the widget, released
// by g_object_unref when this returns G_SOURCE_REMOVE.
gboolean raise_popup(gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  // A destroyed popup is unmapped for good.
  if (!gtk_widget_get_mapped(window)) return G_SOURCE_REMOVE;
  if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_raise(gw);
  return G_SOURCE_CONTINUE;
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
  // Only a 32x32 RGBA image (4096 bytes) is accepted; any other size leaves the window without an
  // icon.
  if (rgba.size() != 32 * 32 * 4) return;
  // The bytes are not copied, so the span's storage must outlive every pixbuf the window keeps.
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace

Result<WindowEntry*> AppInner::create_window(const WindowSpec& spec) {
  // Labels are unique keys; a second window under the same label is refused before any widget is
  // made.
  if (find(spec.label)) return fail(std::format("a window with label `{}` already exists", spec.label));
  if (!web_context) return fail("the web context is not ready");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : spec.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Scripts run at document start in every frame, in the order of spec.init_scripts.
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  // The view now holds the content manager, so this local reference can go.
  g_object_unref(content);
  // Nothing but the development setting turns the inspector's menu item on.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), FALSE);

  GtkWidget* window = gtk_window_new(spec.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(spec.width), static_cast<int>(spec.height));
  // A popup is outside the window manager's sizing, so the size request pins it at the asked size
  // rather than leaving only a default.
  if (spec.popup)
    gtk_widget_set_size_request(window, static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_size->first);
    hints.min_height = static_cast<int>(spec.min_size->second);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(w, spec.decorations);
  // GTK pins a window that may not be resized to its default size, which full screen must not.
  gtk_window_set_resizable(w, spec.resizable || spec.fullscreen);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, spec.skip_taskbar);
  if (!spec.focused) {
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
  }
  set_icon(w, context.default_icon);
  if (spec.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (spec.position)
    gtk_window_move(w, static_cast<int>(spec.position->first), static_cast<int>(spec.position->second));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<WindowEntry>();
  entry->label = spec.label;
  entry->window = window;
  entry->view = view;
  WindowEntry* raw = entry.get();
  // The entry is registered before the hooks below run, since they take the stored entry by
  // reference.
  windows.emplace(spec.label, std::move(entry));

  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy),
                        new DestroyData{weak_from_this(), spec.label}, free_destroy_data, GConnectFlags{});
  // Local pages are resolved against the shell's own origin; external ones are loaded as given.
  const std::string url = spec.external ? spec.url : local_url(spec.url);
  follow_committed(*raw);
  watch_frames(*this, *raw);
  connect_bridge(*this, *raw);
  connect_link_opening(*this, *raw);
  watch_web_process(*this, *raw, url);

  if (spec.fullscreen) {
    // Land on the monitor at the asked position first, then cover it.
    GdkDisplay* display = gtk_widget_get_display(window);
    int x = spec.position ? static_cast<int>(spec.position->first) : 0;
    int y = spec.position ? static_cast<int>(spec.position->second) : 0;
    // Without a position the monitor at (0, 0) is used; if no monitor matches, index stays 0.
    GdkMonitor* target = gdk_display_get_monitor_at_point(display, x, y);
    int index = 0;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (gdk_display_get_monitor(display, i) == target) index = i;
    // The window is shown first so it exists on screen before it is moved to cover the chosen
    // monitor.
    gtk_widget_show_all(window);
    gtk_window_fullscreen_on_monitor(w, gtk_widget_get_screen(window), index);
  } else {
    gtk_widget_show_all(window);
  }
  if (!spec.focused) gtk_window_set_accept_focus(w, FALSE);
  // The window manager raises full-screen windows when they map or change state and knows nothing
  // of unmanaged popups, so a popup puts itself back on top while it lives.
  if (spec.popup) {
    g_timeout_add_full(G_PRIORITY_DEFAULT, 200, raise_popup, g_object_ref(window), g_object_unref);
  }

  // The load starts last, after every hook on the view is connected.
  load_own(view, url);
  return raw;
}

void AppInner::window_destroyed(const std::string& label) {
  windows.erase(label);
  // Closing the last window ends the application with code 0, unless a quit is already under way.
  if (windows.empty() && !quitting) quit(0);
}

// Repeated calls do nothing, so the first exit code is kept; outside the main loop only the flag
// and code are set.
void AppInner::quit(int code) {
  if (quitting) return;
  quitting = true;
  exit_code = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace kurlo::shell
