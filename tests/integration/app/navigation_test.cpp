// forget_tenant against the real window framework under a private X server.
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <thread>

#include "customer_display/outputs.hpp"
#include "customer_display/role_windows.hpp"
#include "shell/builder.hpp"
#include "support/brotli.hpp"
#include "support/x_display.hpp"

namespace kurlo::app {
namespace {

using namespace std::chrono_literals;

// Checks done before the deadline on every pass, so a condition already true returns true at once
// even with a zero limit; false means only that the limit passed while done still answered false.
// Polls every 20 ms.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Stops at the first window that fails to build. Otherwise it waits up to the default 10 s until
// every label is found through app.window, so callers go on only once all the windows are present.
bool open_windows(const shell::App& app, std::initializer_list<const char*> labels) {
  for (const char* label : labels) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.url = "index.html";
    spec.width = 320;
    spec.height = 240;
    spec.focused = false;
    if (!app.build_window(spec)) return false;
  }
  return wait_for([&] {
    return std::all_of(labels.begin(), labels.end(),
                       [&](const char* l) { return app.window(l).has_value(); });
  });
}

// Closing the last window ends the loop; the scenario's own end is told apart by this code.
constexpr int kScenarioDone = 7;

// The scenario thread fills this in step by step and the test body reads it after run returns; the
// shared_ptr keeps it alive for the detached thread. Both results start as failures, so a scenario
// that stops early leaves errors behind, never successes.
struct Outcome {
  bool role_windows_opened = false;
  Result<Json> forgot = fail("not run");
  bool role_windows_closed = false;
  std::string main_url;
  bool second_opened = false;
  bool main_closed = false;
  Result<Json> without_main = fail("not run");
  bool second_closed = false;
};

TEST(ForgetTenant, ClosesTheScreensAndSendsMainBackToThePairingPage) {
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());

  const auto page = test::brotli("<!doctype html><title>alta</title><p>alta</p>");
  const shell::Asset assets[] = {{"/index.html", "text/html", page}};
  const std::pair<std::string_view, std::span<const std::string_view>> no_hashes[] = {{"/index.html", {}}};
  shell::Context context;
  context.config.product_name = "Forget test";
  context.config.identifier = "com.kurlo.forget-test";
  context.config.windows.push_back(
      shell::WindowConfig{"main", "Forget test", "index.html", 640, 480, std::nullopt});
  context.assets = shell::AssetTable{assets, {}, no_hashes};

  // The customer role has a monitor key and the menu role has none; the last assertion compares
  // the whole list with this same vector to show that forgetting the tenant leaves the
  // configuration as it was.
  const std::vector<display::Output> configured = {{display::Role::customer, "DUMMY0|1280x1024|1920,0"},
                                                   {display::Role::menu, std::nullopt}};
  display::display_outputs().replace(configured);

  auto outcome = std::make_shared<Outcome>();
  shell::Builder builder;
  builder.setup([outcome](const shell::App& app) {
    // Watchdog: if the scenario hangs, exit code 99 still makes run return, and the check against
    // kScenarioDone fails instead of the test hanging.
    std::thread([app] {
      std::this_thread::sleep_for(60s);
      app.exit(99);
    }).detach();
    std::thread([app, outcome] {
      auto& o = *outcome;
      o.role_windows_opened = open_windows(app, {"customer", "menu"});
      // Records the monitor each role window sits on, so the final checks can show that
      // forget_tenant_body clears these recorded keys.
      display::update_role_state(display::Role::customer, "DUMMY0|1280x1024|1920,0");
      display::update_role_state(display::Role::menu, "DUMMY1|1280x1024|3200,0");
      o.forgot = forget_tenant_body(app);
      o.role_windows_closed = wait_for([&] { return !app.window("customer") && !app.window("menu"); });
      // The result of this wait is not kept. main_url holds the last URL read, so a mismatch is
      // reported with the URL actually seen, or with an empty string when the window or its URL
      // was missing.
      wait_for([&] {
        auto main = app.window("main");
        auto url = main ? main->url() : fail("gone");
        o.main_url = url ? *url : "";
        return o.main_url == "kurlo://pos.localhost/#olvidar";
      });

      // Without window "main" the screens are still closed, then the call is refused. Another
      // window keeps the loop running.
      o.second_opened = open_windows(app, {"customer", "menu", "other"});
      // The close result is ignored; the wait below confirms whether main went away.
      if (auto main = app.window("main")) (void)main->close();
      o.main_closed = wait_for([&] { return !app.window("main"); });
      o.without_main = forget_tenant_body(app);
      o.second_closed = wait_for([&] { return !app.window("customer") && !app.window("menu"); });
      // Reached only after every step, so run answering kScenarioDone proves the whole scenario
      // ran rather than the watchdog or the last window closing.
      app.exit(kScenarioDone);
    }).detach();
  });
  auto code = builder.run(std::move(context));
  // Runs before any assertion, so engine processes are ended even when an ASSERT returns early.
  test::end_engine_processes();
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_EQ(*code, kScenarioDone) << "the scenario did not finish";

  const auto& o = *outcome;
  ASSERT_TRUE(o.role_windows_opened);
  ASSERT_TRUE(o.forgot.has_value()) << o.forgot.error();
  // Success is a null JSON value, not an empty object.
  EXPECT_TRUE(o.forgot->is_null());
  EXPECT_TRUE(o.role_windows_closed);
  EXPECT_EQ(o.main_url, "kurlo://pos.localhost/#olvidar");

  ASSERT_TRUE(o.second_opened);
  ASSERT_TRUE(o.main_closed);
  // With main closed the call fails, yet the second wait still expects customer and menu to have
  // been closed first.
  ASSERT_FALSE(o.without_main.has_value());
  EXPECT_EQ(o.without_main.error(), "La ventana principal no está abierta");
  EXPECT_TRUE(o.second_closed);

  // The recorded monitors are forgotten; the configuration stays for the watchdog to reopen.
  EXPECT_EQ(display::role_window_keys().get(display::Role::customer), std::nullopt);
  EXPECT_EQ(display::role_window_keys().get(display::Role::menu), std::nullopt);
  EXPECT_EQ(display::display_outputs().copy(), configured);
}

}  // namespace
}  // namespace kurlo::app
