// The application and event groups, called by the tenant's page through the real bridge and the
// compiled permission table.
#include <gtest/gtest.h>

#include <format>

#include "build_settings.hpp"
#include "builtin_page.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

TEST(BuiltinApp, AnswersTheApplicationQueriesAndRegistersOnlyApplicationEvents) {
  // Each test runs the shell on its own virtual X display; the ASSERT stops the test at once if
  // that display failed to start, rather than letting every call fail later.
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // The expected listener ids 1 and 2 assume the rows are called in the order listed. The two
  // refused registrations take no id, and the id -1 fails the u32 check on its arguments before
  // any listener is looked up.
  const std::vector<CallRow> rows = {
      {"builtin:app|name", {}, ok("Tendalo")},
      {"builtin:app|version", {}, ok(config::kPackageVersion)},
      {"builtin:app|identifier", {}, ok("com.kurlo.pos-terminal")},
      {"builtin:app|framework_version", {}, ok(config::kPackageVersion)},
      {"builtin:app|package_kind", {}, ok(nullptr)},
      {"builtin:app|supports_multiple_windows", {}, ok(true)},
      {"builtin:app|register_listener", {{"event", "kurlo://menu-event"}}, ok(1)},
      {"builtin:app|register_listener", {{"event", "kurlo://tray-event"}}, ok(2)},
      {"builtin:app|register_listener",
       {{"event", "cart:changed"}},
       err("`cart:changed` is not an application event")},
      {"builtin:app|register_listener",
       {},
       err("invalid args `event` for command `builtin:app|register_listener`: "
           "command builtin:app|register_listener missing required key event")},
      {"builtin:app|remove_listener", {{"event", "kurlo://menu-event"}, {"id", 1}}, ok(nullptr)},
      {"builtin:app|remove_listener",
       {{"event", "kurlo://menu-event"}, {"id", -1}},
       err("invalid args `id` for command `builtin:app|remove_listener`: invalid value: integer `-1`, "
           "expected u32")},
  };
  auto run = run_page(rows);
  // Each row's actual answer is checked against its third field, which is built with ok() or
  // err().
  expect_answers(rows, run);
}

TEST(BuiltinEvent, DeliversEventsOnlyToListenersOfTheTargetAndChecksNames) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // The refusals spell out the name rule: only alphanumerics and `-`, `/`, `:`, `_`; the empty
  // name fails on its characters. A name of 1025 bytes is refused for its length alone, with no
  // echo of the name.
  const std::vector<CallRow> rows = {
      {"builtin:event|listen", {{"event", "cart:changed"}}, ok(1)},
      {"builtin:event|listen", {{"event", "pos/sale-done_2"}}, ok(2)},
      {"builtin:event|listen",
       {{"event", "bad name"}},
       err("invalid event name `bad name`: use only alphanumeric characters, `-`, `/`, `:` and `_`")},
      {"builtin:event|listen",
       {{"event", std::string(1025, 'a')}},
       err("invalid event name: longer than 1024 bytes")},
      {"builtin:event|listen",
       {{"event", ""}},
       err("invalid event name ``: use only alphanumeric characters, `-`, `/`, `:` and `_`")},
      {"builtin:event|listen",
       {{"event", 7}},
       err("invalid args `event` for command `builtin:event|listen`: invalid type: integer `7`, expected a "
           "string")},
      {"builtin:event|unlisten", {{"event", "cart:changed"}, {"id", 1}}, ok(nullptr)},
      {"builtin:event|unlisten", {{"event", "cart:changed"}, {"id", 1}}, ok(nullptr)},
      {"builtin:event|unlisten",
       {{"event", "cart:changed"}},
       err("invalid args `id` for command `builtin:event|unlisten`: command builtin:event|unlisten missing "
           "required key id")},
      {"builtin:event|emit", {{"event", "nobody:listens"}, {"payload", {1, 2}}}, ok(nullptr)},
      {"builtin:event|emit",
       {{"event", "a b"}},
       err("invalid event name `a b`: use only alphanumeric characters, `-`, `/`, `:` and `_`")},
      {"builtin:event|emit",
       {{"$bytes", {1, 2}}},
       err("invalid args `event` for command `builtin:event|emit`: command builtin:event|emit expected a "
           "value for "
           "key event but the IPC call used a bytes payload")},
      {"builtin:event|emit_to", {{"target", "customer"}, {"event", "x"}}, ok(nullptr)},
      {"builtin:event|emit_to",
       {{"target", {{"kind", "Window"}, {"label", "main"}}}, {"event", "x"}},
       ok(nullptr)},
      {"builtin:event|emit_to",
       {{"target", 3}, {"event", "x"}},
       err("invalid args `target` for command `builtin:event|emit_to`: invalid type: integer `3`, expected a "
           "window "
           "label")},
      {"builtin:event|emit_to",
       {{"event", "x"}},
       err("invalid args `target` for command `builtin:event|emit_to`: command builtin:event|emit_to missing "
           "required "
           "key target")},
  };
  // The after script runs in the page once the rows are done, and the object it returns is checked
  // against run.extra below.
  PageOptions options;
  // Through the page API: an emitted event reaches this page's listener once with its payload; one
  // sent to another window or after unlisten does not.
  options.after = R"(
    const got = [];
    const stop = await api.event.listen('sale:done', e => got.push(e.payload));
    // Events reach a page in the order they were sent: once a mark sent last has arrived, so has
    // everything sent before it.
    const marks = [];
    await api.event.listen('test:mark', e => marks.push(e.payload));
    const settled = async (mark) => {
      await api.event.emit('test:mark', mark);
      while (!marks.includes(mark)) await new Promise(r => setTimeout(r, 10));
    };
    await api.event.emit('sale:done', {total: 12.5, items: ['añil']});
    await api.event.emitTo('customer', 'sale:done', 'not for main');
    await api.event.emitTo('main', 'sale:done', 'for main');
    await settled(1);
    await stop();
    await api.event.emit('sale:done', 'after unlisten');
    await settled(2);
    const refused = await api.event.listen('x', 'not a function').then(() => 'accepted', e => String(e));
    return {got, refused};
  )";
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  // Only the broadcast payload and the one sent to `main` arrive. `not for main` went to the
  // customer window, and `after unlisten` was sent after stop(). A handler that is not a function
  // is refused by the page API itself with that message.
  EXPECT_EQ(run.extra, Json::parse(R"({"got":[{"total":12.5,"items":["añil"]},"for main"],
                                       "refused":"handler must be a function"})"));
}

TEST(BuiltinEvent, ShellEventsAreEmittedByTheShellOnly) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Builds the refusal text for a given event name, so every reserved name below expects the same
  // wording.
  auto refused = [](const char* event) {
    return err(std::format("event `{}` is emitted by the shell only: pages may listen to it but not emit it",
                           event));
  };
  // The second registration answers 2 although it goes through the app group: both groups hand out
  // ids from one sequence for the page.
  const std::vector<CallRow> rows = {
      {"builtin:event|listen", {{"event", "kurlo://menu-event"}}, ok(1)},
      {"builtin:app|register_listener", {{"event", "kurlo://tray-event"}}, ok(2)},
      {"builtin:event|emit",
       {{"event", "kurlo://menu-event"}, {"payload", {{"id", "cobrar"}}}},
       refused("kurlo://menu-event")},
      {"builtin:event|emit_to",
       {{"target", "main"}, {"event", "kurlo://menu-event"}, {"payload", {{"id", "cobrar"}}}},
       refused("kurlo://menu-event")},
      {"builtin:event|emit", {{"event", "kurlo://tray-event"}}, refused("kurlo://tray-event")},
      {"builtin:event|emit_to",
       {{"target", {{"kind", "Window"}, {"label", "customer"}}}, {"event", "kurlo://otro"}},
       refused("kurlo://otro")},
      // Only the shell's namespace is reserved.
      {"builtin:event|emit", {{"event", "kurlo:menu-event"}}, ok(nullptr)},
      {"builtin:event|emit", {{"event", "tienda://menu-event"}}, ok(nullptr)},
  };
  // The script emits mark 1 after the forged event. Once the mark arrives, any forged delivery
  // would already have arrived too, so an empty `heard` shows that none was delivered.
  PageOptions options;
  // A page that listens to the shell's menu events never hears one that a page made up.
  options.after = R"(
    const heard = [];
    await api.event.listen('kurlo://menu-event', e => heard.push(e.payload));
    const marks = [];
    await api.event.listen('test:mark', e => marks.push(e.payload));
    const forged = await api.event.emit('kurlo://menu-event', {id: 'cobrar'}).then(() => 'sent', e => 'refused');
    await api.event.emit('test:mark', 1);
    while (!marks.includes(1)) await new Promise(r => setTimeout(r, 10));
    return {forged, heard};
  )";
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  // `forged` is `refused` because the page API rejects the promise on the shell's error, and no
  // listener ever saw the payload.
  EXPECT_EQ(run.extra, Json::parse(R"({"forged":"refused","heard":[]})"));
}

}  // namespace
}  // namespace kurlo::test
