// The window and web-view groups: queries of the calling window (or one named by label), the
// maximise toggle and the developer tools, under a private X server with a window manager.
#include <gtest/gtest.h>

#include "builtin_page.hpp"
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
      for (let i = 0; i < 50; i++) {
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

}  // namespace
}  // namespace kurlo::test
