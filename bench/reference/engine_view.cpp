// The engine alone, as the reference the frame benchmark measures the shell against: one window, one
// web view, the address given, and nothing of the shell (no bridge, no extension, no diagnostics).
// With --refuse it turns down the navigations the shell turns down for schemes the engine cannot
// show, silently, so that what the engine itself keeps per refused navigation is measured too.
//   engine-view [--refuse] <address> <data folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kLoadable[] = {"http", "https", "about", "data", "blob", "file"};

bool loadable(const char* uri) {
  const char* colon = std::strchr(uri, ':');
  if (!colon) return false;
  std::string scheme(uri, colon);
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return std::ranges::find(kLoadable, std::string_view(scheme)) != std::end(kLoadable);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || loadable(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool refuse = argc > 1 && std::strcmp(argv[1], "--refuse") == 0;
  if (argc != (refuse ? 4 : 3)) {
    g_printerr("usage: engine-view [--refuse] <address> <data folder>\n");
    return 2;
  }
  const char* address = argv[refuse ? 2 : 1];
  const char* folder = argv[refuse ? 3 : 2];
  std::string data = std::string(folder) + "/data";
  std::string cache = std::string(folder) + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  if (refuse) g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, address);
  gtk_main();
  return 0;
}
