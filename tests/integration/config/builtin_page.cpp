/*
 * Builds an HTML page whose script calls each row's command through the desktop bridge one after
 * another, then runs an optional script and sends everything back on the report channel. run_page
 * serves that page from a loopback HTTPS server, or as a bundled asset, and opens it in one window
 * of a real shell application. The compiled permission check judges every call except the three
 * test channels. The invoke handler runs on the main thread and writes the report into a
 * mutex-guarded Shared, which run_page reads after the application's loop ends. The application
 * ends on the report, after KURLO_PAGE_TIMEOUT seconds with code 99, or with code 98 when the
 * window cannot be built.
 */
#include "builtin_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <format>
#include <memory>
#include <mutex>
#include <thread>

#include "build_settings.hpp"
#include "config/config.hpp"
#include "config/permission_table.hpp"
#include "shell/builder.hpp"
#include "shell/permissions.hpp"
#include "support/brotli.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"

namespace kurlo::test {
namespace {

// The three test channels: the access check lets them through and the invoke handler answers them
// itself.
constexpr const char* kReport = "test:report";
constexpr const char* kStep = "test:step";
constexpr const char* kAsk = "test:ask";
// Bounds a hang of the whole page (its load, its rows and the waits of `after`, each of those waits up
// to the limit for an event): a loaded machine takes many times a quiet one's few seconds.
#ifndef KURLO_PAGE_TIMEOUT
#define KURLO_PAGE_TIMEOUT 180
#endif

// Braces in the script are doubled because the text is a std::format string; the four placeholders
// take, in order, the ask channel used by seen, the rows as a JSON array literal, the after script
// as the body of an async function, and the report channel. Each call is awaited before the next.
// An exception in the rows or in after becomes extra.pageError, so the page still reports. A
// "$bytes" array is turned into a Uint8Array before it is sent.
std::string page_html(const std::vector<CallRow>& rows, const std::string& after) {
  Json calls = Json::array();
  for (const auto& row : rows) calls.push_back(Json{{"command", row.command}, {"args", row.args}});
  return std::format(R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin:0;background:#2040c0"><script>
(async () => {{
  const api = window.__KURLO_DESKTOP__;
  const call = (command, args) => {{
    if (args && Array.isArray(args['$bytes'])) args = new Uint8Array(args['$bytes']);
    return api.core.invoke(command, args).then(v => ({{ok: v}}), e => ({{err: String(e)}}));
  }};
  const seen = async (args) => {{
    for (const end = performance.now() + 60000; performance.now() < end;) {{
      if (await api.core.invoke('{}', args) === true) return true;
      await new Promise(r => setTimeout(r, 50));
    }}
    return false;
  }};
  const answers = [];
  let extra = null;
  try {{
    for (const row of {}) answers.push(await call(row.command, row.args));
    extra = await (async () => {{ {} }})();
  }} catch (e) {{
    extra = {{pageError: String(e && e.stack || e)}};
  }}
  await api.core.invoke('{}', {{answers, extra}});
}})();
</script></body></html>)",
                     kAsk, calls.dump(), after, kReport);
}

// Written by the handler on the main thread and read by run_page after run returns; the mutex
// guards both sides.
struct Shared {
  std::mutex mutex;
  PageRun run;
};

}  // namespace

PageRun run_page(const std::vector<CallRow>& rows, const PageOptions& options) {
  // The engine's data and cache go to the XDG folders of the test's private display
  // (VirtualDisplay). No session bus: tray icons use the XEmbed tray, and nothing is started on the side.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kurlo-test-bus", 1);
  // Applied after the harness's own setting, so options.env may override it.
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);

  const std::string html = page_html(rows, options.after);
  std::unique_ptr<HttpsServer> server;
  std::string url = "index.html";
  // Setting KURLO_DEBUG_LOCAL keeps even a remote run on the bundled "index.html" page.
  if (options.remote && !std::getenv("KURLO_DEBUG_LOCAL")) {
    Json routes = Json::array({Json{
        {"path", "/pos"}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", html}}});
    for (const auto& route : options.routes) routes.push_back(route);
    // The page's own route comes first, then the extra routes.
    server = std::make_unique<HttpsServer>(Json{{"routes", routes}});
    url = std::format("{}/pos", server->base_url(std::format("shop.{}", config::kTestDomain)));
  }
  // The bundled asset always carries the page, whether or not it is served remotely.
  const auto stream = brotli(html);
  const shell::Asset assets[] = {{"/index.html", "text/html", stream}};
  const std::pair<std::string_view, std::span<const std::string_view>> pages[] = {{"/index.html", {}}};

  shell::Context context;
  context.config = config::app_config();
  context.package = config::package_info();
  // With the configured windows cleared, only the test's window opens.
  context.config.windows.clear();
  // The page is the test's own, with an inline script.
  context.config.csp.clear();
  context.assets = shell::AssetTable{assets, {}, pages};
  context.default_icon = config::default_icon();
  if (options.adjust_context) options.adjust_context(context);
  // When the permission table cannot be built, the test fails and run_page returns a default
  // PageRun with finished false.
  auto real = shell::make_access_check(config::permission_state());
  EXPECT_TRUE(real.has_value());
  if (!real) return {};
  // The compiled table decides every call; only the test's report channel is added. The loopback
  // server stands for the tenant's site, which answers on the default port.
  std::string served_at, stands_for;
  if (server) {
    served_at = server->base_url(std::format("shop.{}", config::kTestDomain)) + "/";
    stands_for = std::format("https://shop.{}/", config::kTestDomain);
  }
  // For a remote page, a frame URL that starts with the loopback address has that prefix replaced
  // by the site's default-port HTTPS address, keeping the rest: served_at + "pos" becomes
  // stands_for + "pos". The compiled table then judges the call as coming from the real site.
  // Other URLs, and every URL in a local run, pass unchanged.
  context.access = [check = *real, served_at, stands_for](std::string_view command,
                                                          const shell::CallOrigin& origin) {
    if (command == kReport || command == kStep || command == kAsk) return true;
    if (served_at.empty() || !origin.frame_url.starts_with(served_at)) return check(command, origin);
    shell::CallOrigin site = origin;
    site.frame_url = stands_for + origin.frame_url.substr(served_at.size());
    return check(command, site);
  };

  auto shared = std::make_shared<Shared>();
  shared->run.page_url = url;
  auto on_report = options.on_report;
  auto on_step = options.on_step;
  auto on_ask = options.on_ask;
  // Answers false for any command other than the three test channels, leaving it unhandled here.
  // The report is stored under the lock and resolved before on_report or exit runs.
  auto handler = [shared, on_report, on_step, on_ask](shell::Call& call) -> bool {
    if (call.command == kStep) {
      if (on_step) on_step(call.app, std::get<Json>(call.payload));
      call.resolver.resolve(nullptr);
      return true;
    }
    if (call.command == kAsk) {
      // Without on_ask the answer is null, so seen never gets true and answers false after its 60
      // s.
      call.resolver.resolve(on_ask ? on_ask(call.app, std::get<Json>(call.payload)) : Json());
      return true;
    }
    if (call.command != kReport) return false;
    {
      std::lock_guard lock(shared->mutex);
      const Json& body = std::get<Json>(call.payload);
      shared->run.answers = body.value("answers", Json::array());
      shared->run.extra = body.value("extra", Json());
      shared->run.finished = true;
    }
    call.resolver.resolve(nullptr);
    if (on_report) {
      on_report(call.app);
    } else {
      call.app.exit(0);
    }
    return true;
  };

  shell::WindowSpec spec;
  spec.label = options.window;
  spec.title = "Built-in commands";
  spec.url = url;
  // A loopback HTTPS address is marked external, and only the bundled page is not.
  spec.external = url != "index.html";
  spec.width = 800;
  spec.height = 600;
  shell::Builder builder;
  // If the window cannot be built, the test fails and the application exits with 98. Otherwise a
  // detached thread forces exit 99 after KURLO_PAGE_TIMEOUT seconds, so a page that never reports
  // still ends run.
  builder.invoke_handler(handler).setup([spec](const shell::App& app) {
    if (auto built = app.build_window(spec); !built) {
      ADD_FAILURE() << built.error();
      app.exit(98);
      return;
    }
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::seconds(KURLO_PAGE_TIMEOUT));
      app.exit(99);
    }).detach();
  });
  auto code = builder.run(std::move(context));
  // Before the test removes the folders the engine writes into.
  end_engine_processes();
  EXPECT_TRUE(code.has_value()) << (code ? "" : code.error());
  std::lock_guard lock(shared->mutex);
  // The message gives the exit code, or -1 when run returned an error.
  EXPECT_TRUE(shared->run.finished) << "the page did not report (exit code " << (code ? *code : -1) << ")";
  return shared->run;
}

// A count mismatch stops here and dumps extra, which holds pageError when the script threw;
// otherwise each differing row fails on its own, naming its command and arguments.
void expect_answers(const std::vector<CallRow>& rows, const PageRun& run) {
  ASSERT_EQ(run.answers.size(), rows.size()) << run.extra.dump();
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(run.answers[i], rows[i].expected)
        << "row " << i << ": " << rows[i].command << " " << rows[i].args.dump();
}

}  // namespace kurlo::test
