// Web-view queries and the developer tools. Each window holds one web view of the same label;
// positions are relative to the window, in physical pixels.
#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

// Resolves the view a command speaks of from the optional `label` argument, falling back to the
// calling window's label when it is absent. A `label` that is not a string fails with the
// argument's error, and a label with no window fails naming that label. The window entry found is
// also the view's entry.
Result<WindowEntry*> target_view(AppInner& app, const Call& call) {
  auto label = opt_arg<std::string>(call, "label");
  if (!label) return fail(label.error());
  const std::string& name = label->value_or(call.window_label);
  auto* entry = app.find(name);
  if (!entry) return fail(msg::webview_not_found(name));
  return entry;
}

}  // namespace

void add_webview(Table& table) {
  add_group(table, "webview",
            {
                {"list",
                 [](AppInner& app, Call&) -> Result<Json> {
                   // Each window holds its one view, so the view's label and its window's label
                   // are the same string.
                   Json out = Json::array();
                   for (const auto& [label, entry] : app.windows)
                     out.push_back(Json{{"label", label}, {"windowLabel", label}});
                   return out;
                 }},
                {"position",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto entry = target_view(app, call);
                   if (!entry) return fail(entry.error());
                   GtkWidget* view = GTK_WIDGET((*entry)->view);
                   int x = 0, y = 0;
                   // Translating the view's origin into its window gives the view's offset in
                   // logical pixels. Multiplying by the view's scale factor makes it physical: an
                   // offset of 0,40 at scale 2 answers 0,80.
                   gtk_widget_translate_coordinates(view, (*entry)->window, 0, 0, &x, &y);
                   int s = gtk_widget_get_scale_factor(view);
                   return position_json(x * s, y * s);
                 }},
                {"size",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto entry = target_view(app, call);
                   if (!entry) return fail(entry.error());
                   GtkWidget* view = GTK_WIDGET((*entry)->view);
                   int s = gtk_widget_get_scale_factor(view);
                   // Allocated sizes are logical pixels, so 800 by 600 at scale 2 answers 1600 by
                   // 1200.
                   return size_json(gtk_widget_get_allocated_width(view) * s,
                                    gtk_widget_get_allocated_height(view) * s);
                 }},
                {"toggle_devtools",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto entry = target_view(app, call);
                   if (!entry) return fail(entry.error());
                   // A shipped shell has no inspector: anyone at the till could read and change the
                   // tenant's page and storage with it. The call is still admitted and answered.
                   if (!app.context.config.devtools) return Json(nullptr);
                   WebKitWebView* view = (*entry)->view;
                   WebKitSettings* settings = webkit_web_view_get_settings(view);
                   // Developer extras are turned on before the inspector is asked to show. They
                   // stay on after the inspector closes.
                   webkit_settings_set_enable_developer_extras(settings, TRUE);
                   WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
                   // The inspector has a web view of its own only while it is shown, so its
                   // presence decides whether this call closes or opens it.
                   bool open = webkit_web_inspector_get_web_view(inspector) != nullptr;
                   if (open) {
                     webkit_web_inspector_close(inspector);
                   } else {
                     webkit_web_inspector_show(inspector);
                   }
                   return Json(nullptr);
                 }},
            });
}

}  // namespace kurlo::shell::builtins
