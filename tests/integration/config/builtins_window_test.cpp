// The window and web-view groups: queries of the calling window (or one named by label), the
// maximise toggle and the developer tools, under a private X server with a window manager.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "builtin_page.hpp"
#include "config/config.hpp"
#include "shell/app_inner.hpp"
#include "support/process.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

CallRow window_call(std::string command, Json args, Json expected) {
  return {"builtin:window|" + command, std::move(args), std::move(expected)};
}

const Json kMonitor =
    Json::parse(R"({"name":"screen","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},
  "workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1080}},"scaleFactor":1})");

TEST(BuiltinWindow, AnswersWindowQueriesAndTogglesMaximised) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  ASSERT_EQ(run_command({"/usr/bin/xdotool", "mousemove", "123", "234"}), 0);
  const std::vector<CallRow> rows = {
      window_call("list", {}, ok({"main"})),
      window_call("scale_factor", {}, ok(1)),
      window_call("inner_size", {}, ok({{"width", 800}, {"height", 600}})),
      window_call("inner_size", {{"label", "main"}}, ok({{"width", 800}, {"height", 600}})),
      window_call("is_fullscreen", {}, ok(false)),
      window_call("is_minimized", {}, ok(false)),
      window_call("is_maximized", {}, ok(false)),
      window_call("is_decorated", {}, ok(true)),
      window_call("is_resizable", {}, ok(true)),
      window_call("is_maximizable", {}, ok(true)),
      window_call("is_minimizable", {}, ok(true)),
      window_call("is_closable", {}, ok(true)),
      window_call("is_visible", {}, ok(true)),
      window_call("is_enabled", {}, ok(true)),
      window_call("is_always_on_top", {}, ok(false)),
      window_call("title", {}, ok("Built-in commands")),
      window_call("theme", {}, ok("light")),
      // GTK takes the class from the program's file name: the shell's own gives "Kurlo-pos-terminal".
      window_call("wm_class", {}, ok("Integration_config")),
      window_call("wm_instance", {}, ok("kurlo-pos-terminal")),
      window_call("current_monitor", {}, ok(kMonitor)),
      window_call("primary_monitor", {}, ok(kMonitor)),
      window_call("available_monitors", {}, ok(Json::array({kMonitor}))),
      window_call("monitor_from_point", {{"x", 1919}, {"y", 0}}, ok(kMonitor)),
      window_call("monitor_from_point", {{"x", 1920}, {"y", 10}}, ok(nullptr)),
      window_call("monitor_from_point", {{"x", 10}},
                  err("invalid args `y` for command `builtin:window|monitor_from_point`: command "
                      "builtin:window|monitor_from_point missing required key y")),
      window_call("cursor_position", {}, ok({{"x", 123}, {"y", 234}})),
      window_call("is_maximized", {{"label", "customer"}}, err("window `customer` not found")),
      window_call("title", {{"label", 5}},
                  err("invalid args `label` for command `builtin:window|title`: invalid type: integer `5`, "
                      "expected a "
                      "string")),
      window_call("toggle_maximize", {{"label", "menu"}}, err("window `menu` not found")),
      {"builtin:webview|list", {}, ok(Json::array({{{"label", "main"}, {"windowLabel", "main"}}}))},
      {"builtin:webview|position", {}, ok({{"x", 0}, {"y", 0}})},
      {"builtin:webview|size", {{"label", "main"}}, ok({{"width", 800}, {"height", 600}})},
      {"builtin:webview|size", {{"label", "customer"}}, err("webview `customer` not found")},
      {"builtin:webview|toggle_devtools", {{"label", "customer"}}, err("webview `customer` not found")},
  };
  PageOptions options;
  // The window manager answers the toggle asynchronously: wait for each state. The frame lies
  // around the client area.
  options.after = R"(
    const poll = async (holds) => {
      for (const end = performance.now() + 30000; performance.now() < end;) {
        if (await holds()) return true;
        await new Promise(r => setTimeout(r, 100));
      }
      return false;
    };
    const until = (want) => poll(async () => (await api.window.isMaximized()) === want);
    // The new size can come after the maximised state.
    const grows = () => poll(async () => (await api.window.innerSize()).width > 800);
    const inner = await api.window.innerPosition(), outer = await api.window.outerPosition();
    const innerSize = await api.window.innerSize(), outerSize = await api.window.outerSize();
    const framed = outer.x <= inner.x && outer.y < inner.y && outerSize.width >= innerSize.width &&
                   outerSize.height > innerSize.height;
    await api.window.toggleMaximize();
    const maximised = await until(true);
    const bigger = await grows();
    await api.window.toggleMaximize();
    const restored = await until(false);
    const devtools = [await call('builtin:webview|toggle_devtools', {}), await call('builtin:webview|toggle_devtools', {})];
    return {framed, maximised, bigger, restored, devtools};
  )";
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  EXPECT_EQ(run.extra, Json::parse(R"({"framed":true,"maximised":true,"bigger":true,"restored":true,
                                       "devtools":[{"ok":null},{"ok":null}]})"));
}

// What the developer tools left behind in window "main", seen from the main thread.
struct DevtoolsState {
  bool inspector_open = false;
  bool developer_extras = false;
  int toplevels = 0;
  // Whether the page's context menu, opened with a right click, offered "Inspect Element".
  std::optional<bool> inspect_item;
};

DevtoolsState devtools_state(const shell::App& app) {
  DevtoolsState state;
  auto* main = app.inner()->find("main");
  if (!main) return state;
  state.inspector_open =
      webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(main->view)) != nullptr;
  state.developer_extras =
      webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(main->view));
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++state.toplevels;
  g_list_free(toplevels);
  return state;
}

// Opens the page's context menu with a right click from outside (xdotool) and records whether it
// offers "Inspect Element"; the menu itself is not shown.
class ContextMenuProbe {
 public:
  // On the main thread.
  void start(const shell::App& app) {
    auto* main = app.inner()->find("main");
    if (!main) return;
    g_signal_connect(main->view, "context-menu", G_CALLBACK(on_context_menu), this);
    click_ = std::async(std::launch::async, [] {
      return run_command({"/bin/sh", "-c",
                          "id=$(xdotool search --onlyvisible --name '^Built-in commands$' | head -n1) && "
                          "xdotool mousemove --window \"$id\" 400 300 click 3"});
    });
  }
  std::optional<bool> inspect_item() {
    std::lock_guard lock(mutex_);
    return inspect_item_;
  }
  int click_status() { return click_.valid() ? click_.get() : -1; }

 private:
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) {
    auto* self = static_cast<ContextMenuProbe*>(data);
    bool inspect = false;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next)
      if (webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)) ==
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
        inspect = true;
    std::lock_guard lock(self->mutex_);
    self->inspect_item_ = inspect;
    return TRUE;
  }

  std::mutex mutex_;
  std::optional<bool> inspect_item_;
  std::future<int> click_;
};

// Pages may call the developer tools toggle, but a shipped shell opens nothing: 201 calls at once
// are all answered, and afterwards no inspector, no developer extras and no "Inspect Element".
TEST(BuiltinWebview, DeveloperToolsOpenNothingInAShippedShell) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  ContextMenuProbe probe;
  DevtoolsState after;
  PageOptions options;
  // An inspector asked for before the right click would be there by the time its menu is: the
  // engine handles the page's requests in order.
  options.after = R"(
    const answers = await Promise.all(Array.from({length: 201}, () => call('builtin:webview|toggle_devtools', {})));
    await api.core.invoke('test:step', {});
    const menu = await seen({});
    return {answered: answers.filter(a => 'ok' in a && a.ok === null).length, menu};
  )";
  options.on_step = [&](const shell::App& app, const Json&) { probe.start(app); };
  options.on_ask = [&](const shell::App&, const Json&) -> Json { return probe.inspect_item().has_value(); };
  options.on_report = [&](const shell::App& app) {
    after = devtools_state(app);
    app.exit(0);
  };
  ASSERT_FALSE(config::app_config().devtools) << "the tests' build must be a shipped one";
  auto run = run_page({}, options);
  EXPECT_EQ(run.extra, Json::parse(R"({"answered":201,"menu":true})"));
  EXPECT_EQ(probe.click_status(), 0);
  EXPECT_FALSE(after.inspector_open);
  EXPECT_FALSE(after.developer_extras);
  EXPECT_EQ(after.toplevels, 1);
  EXPECT_EQ(probe.inspect_item(), std::optional<bool>(false)) << "no context menu was seen";
}

// The development setting brings the inspector back: the toggle opens it, with the menu item, and
// closes it again.
TEST(BuiltinWebview, TheDevelopmentSettingBringsTheInspectorBack) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  ContextMenuProbe probe;
  DevtoolsState opened, closed;
  PageOptions options;
  options.adjust_context = [](shell::Context& context) { context.config.devtools = true; };
  // The inspector opens and closes on the engine's time: the page waits until the test sees it.
  options.after = R"(
    const first = await call('builtin:webview|toggle_devtools', {});
    const shown = await seen({inspector: true});
    await api.core.invoke('test:step', {look: true});
    const second = await call('builtin:webview|toggle_devtools', {});
    const hidden = await seen({inspector: false});
    await api.core.invoke('test:step', {menu: true});
    const menu = await seen({menu: true});
    return {answers: [first, second], shown, hidden, menu};
  )";
  options.on_step = [&](const shell::App& app, const Json& step) {
    if (step.contains("look")) opened = devtools_state(app);
    if (step.contains("menu")) probe.start(app);
  };
  options.on_ask = [&](const shell::App& app, const Json& ask) -> Json {
    if (ask.contains("menu")) return probe.inspect_item().has_value();
    return devtools_state(app).inspector_open == ask.value("inspector", false);
  };
  options.on_report = [&](const shell::App& app) {
    closed = devtools_state(app);
    app.exit(0);
  };
  auto run = run_page({}, options);
  EXPECT_EQ(run.extra, Json::parse(R"({"answers":[{"ok":null},{"ok":null}],"shown":true,"hidden":true,
                                       "menu":true})"));
  EXPECT_EQ(probe.click_status(), 0);
  EXPECT_TRUE(opened.inspector_open);
  EXPECT_TRUE(opened.developer_extras);
  EXPECT_EQ(probe.inspect_item(), std::optional<bool>(true)) << "no context menu was seen";
  EXPECT_FALSE(closed.inspector_open);
}

}  // namespace
}  // namespace kurlo::test
