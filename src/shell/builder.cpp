/*
 * Builds and runs the shell. Builder collects plugins, a setup hook, the invoke handler and call
 * limits, and run moves them into a shared AppInner. run then starts GTK on the calling thread,
 * initialises each plugin, and creates one WebKit web context with its data directories, extension
 * settings and local scheme. It queues on_ready so that windows are made only once gtk_main runs.
 * After the loop ends, run drops waiting runtime work and releases page resources, then answers
 * either the window setup error or the app's exit code.
 */
#include "shell/builder.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>

#include "common/diagnostics.hpp"
#include "shell/app_inner.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/builtins.hpp"
#include "shell/glib_log.hpp"
#include "shell/main_loop.hpp"
#include "shell/runtime.hpp"
#include "shell/stop_signals.hpp"

namespace kurlo::shell {

const std::string& bridge::session_token() {
  // Made once on first use from a random UUID; the extension settings and each call's check read
  // this same text.
  static const std::string token = [] {
    char* t = g_uuid_string_random();
    std::string s(t);
    g_free(t);
    return s;
  }();
  return token;
}

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Resolves the running binary through /proc, falling back to the working directory if that
  // fails.
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

bool automation_requested() {
  const char* v = std::getenv("KURLO_AUTOMATION");
  // Only the exact value "1" turns automation on; "true" leaves it off.
  return v && std::strcmp(v, "1") == 0;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  // Automation is handed the existing main window's view instead of a new one; with no window
  // labelled "main" it gets null.
  auto* main = app->find("main");
  return main ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "kurlo-pos-terminal");
  const auto& v = app->context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
}

void create_web_context(AppInner& app) {
  // Data and cache go under the user's XDG data and cache directories, in a folder named by the
  // configured identifier.
  std::string data_dir = std::format("{}/{}", g_get_user_data_dir(), app.context.config.identifier);
  std::string cache_dir = std::format("{}/{}", g_get_user_cache_dir(), app.context.config.identifier);
  WebKitWebsiteDataManager* data = website_data_manager(data_dir, cache_dir);
  WebKitMemoryPressureSettings* memory = web_process_memory_settings();
  app.web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  watch_web_process_memory();
  g_object_unref(data);
  // One site's pages: the engine's disk cache for documents (75 MB on a disk with 16 GB free), not
  // the 500 MB it keeps for browsing the web.
  webkit_web_context_set_cache_model(app.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  std::string ext_dir = (executable_dir() / KURLO_WEBEXT_DIR_NAME).string();
  webkit_web_context_set_web_extensions_directory(app.web_context, ext_dir.c_str());
  // The extension receives the session token and the limit rows as its initialization data.
  webkit_web_context_set_web_extensions_initialization_user_data(app.web_context,
                                                                 bridge::extension_settings(app.call_limits));
  register_local_scheme(app);
  refuse_downloads(app);
  // Automation is allowed, and its signal connected, only when run saw KURLO_AUTOMATION=1.
  if (app.automation) {
    webkit_web_context_set_automation_allowed(app.web_context, TRUE);
    g_signal_connect(app.web_context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
}

// Has no destroy notify on the idle source: run owns and deletes it after gtk_main, so error is
// still readable then.
struct ReadyData {
  std::shared_ptr<AppInner> app;
  SetupHook setup;
  std::string error;
};

gboolean on_ready(gpointer data) {
  auto* ready = static_cast<ReadyData*>(data);
  auto& app = *ready->app;
  // Windows are built in config order; the first failure records the error, quits with 101, and
  // skips the remaining windows and the setup hook.
  for (const auto& w : app.context.config.windows) {
    WindowSpec spec;
    spec.label = w.label;
    spec.title = w.title;
    spec.url = w.url;
    spec.width = w.width;
    spec.height = w.height;
    spec.min_size = w.min_size;
    if (auto built = app.create_window(spec); !built) {
      ready->error = std::format("Failed to setup app: {}", built.error());
      app.quit(101);
      return G_SOURCE_REMOVE;
    }
  }
  // The setup hook runs only after every configured window was created.
  if (ready->setup) ready->setup(app.handle());
  return G_SOURCE_REMOVE;
}

}  // namespace

Builder& Builder::plugin(std::shared_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::call_limits(std::span<const limits::CommandLimit> rows) {
  call_limits_.assign(rows.begin(), rows.end());
  return *this;
}

Result<int> Builder::run(Context context) {
  auto app = std::make_shared<AppInner>();
  app->automation = automation_requested();
  // Both inspector variables are cleared before GTK and WebKit start, so no inspector server is
  // opened.
  if (!app->automation) {
    // Without automation nobody may attach to the web views: no inspector server either.
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  mark_main_thread();
  route_glib_log();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");
  // On X11 the DMA-BUF renderer leaves windows blank where the server has no direct rendering
  // (virtual servers, some drivers); the shared-memory path works everywhere.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  g_set_prgname("kurlo-pos-terminal");
  g_set_application_name(context.config.product_name.c_str());

  app->context = std::move(context);
  app->handler = std::move(handler_);
  // Limits and plugins are copied, so the builder keeps its own lists.
  app->call_limits = call_limits_;
  app->plugins = plugins_;
  // A failing plugin init stops the run before any web context or window exists.
  for (const auto& p : app->plugins)
    if (auto ok = p->init(app->handle()); !ok)
      return fail(std::format("plugin {}: {}", p->name(), ok.error()));
  create_web_context(*app);
  prepare_builtins(*app);

  auto* ready = new ReadyData{app, std::move(setup_), {}};
  // High priority makes on_ready run ahead of other idle work as soon as the loop starts.
  g_idle_add_full(G_PRIORITY_HIGH, on_ready, ready, nullptr);
  set_main_loop_running(true);
  {
    // The stop handler lives only in this block, spanning the loop and the cleanup after it; a
    // stop asks for exit code 0.
    const StopSignals stop([&app] { app->quit(0); });
    gtk_main();
    // Devices' waits may go on; what waits behind them has nobody left to answer.
    KeyedRuntime::shared().drop_waiting();
    release_builtin_resources(*app);
  }
  set_main_loop_running(false);
  std::string error = std::move(ready->error);
  delete ready;
  // A recorded window error takes precedence: it is printed and the run answers 101, whatever exit
  // code quit set.
  if (!error.empty()) {
    diag::always(error);
    return 101;
  }
  return app->exit_code;
}

}  // namespace kurlo::shell
