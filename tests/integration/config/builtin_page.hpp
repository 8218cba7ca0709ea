// Runs a page in a real shell window that calls built-in commands through the real bridge and the
// compiled permission table, and hands back what each call answered.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "shell/app.hpp"

namespace kurlo::test {

// One call and the answer it must get: {"ok": value} or {"err": "text"}. Arguments of the form
// {"$bytes": [..]} are sent as a raw byte body.
struct CallRow {
  std::string command;
  Json args;
  Json expected;
};

struct PageOptions {
  // Window label the page runs in.
  std::string window = "main";
  // The tenant's site on a loopback HTTPS sub-domain of the test domain; otherwise the shell's
  // own local page.
  bool remote = true;
  // Script run after the rows, as the body of an async function with `api`, `call` and `seen`
  // (call(command, args) answers {ok} or {err}; seen(args) asks on_ask with args until it answers
  // true, and answers whether it did within 60 s, the limit for an event); its return value comes back as `extra`.
  std::string after;
  // Called on the main thread when the page reported, before the application ends; answers when
  // the application may end (the harness waits for it on a plain thread).
  std::function<void(const shell::App&)> on_report;
  // Called on the main thread when the page calls "test:step" with its arguments (from `after`:
  // `await api.core.invoke('test:step', {...})`).
  std::function<void(const shell::App&, const Json&)> on_step;
  // Called on the main thread when the page asks "test:ask" with its arguments (through `seen`);
  // its answer is the call's. A page waits with it for what the test sees, not for a fixed time.
  std::function<Json(const shell::App&, const Json&)> on_ask;
  // Environment set before the application starts ("NAME", "value"), after the harness's own.
  std::vector<std::pair<std::string, std::string>> env;
  // More routes on the page's own server (tests/support/https_fixture.py), after the page's.
  Json routes = Json::array();
  // Changes the compiled context before the application starts (development settings).
  std::function<void(shell::Context&)> adjust_context;
};

struct PageRun {
  bool finished = false;
  Json answers = Json::array();
  Json extra;
  // What the remote page's address was.
  std::string page_url;
};

PageRun run_page(const std::vector<CallRow>& rows, const PageOptions& options = {});

// Compares each answer with its row; one failure per differing row, naming the command.
void expect_answers(const std::vector<CallRow>& rows, const PageRun& run);

}  // namespace kurlo::test
