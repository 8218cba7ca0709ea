// The real bridge in a real window: calls from a local page and from a cross-origin iframe, sync and
// async answers, refusals, raw bytes and events, under a private X server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <format>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/builder.hpp"
#include "shell/main_loop.hpp"
#include "support/brotli.hpp"
#include "support/http_pages.hpp"
#include "support/x_display.hpp"

namespace kurlo::shell {
namespace {

// Runs the shell until a page ends it, or until `limit` has passed, so that a broken page never holds
// the test: answers its exit code (99 once the limit passed).
Result<int> run_until_done(Builder& builder, Context context, std::chrono::seconds limit) {
  // The setup hook starts a detached thread that waits out the limit and then ends the app with
  // 99; a page that finishes first ends it with its own code.
  builder.setup([limit](const App& app) {
    std::thread([app, limit] {
      std::this_thread::sleep_for(limit);
      app.exit(99);
    }).detach();
  });
  // The result of run is the exit code that ended the app: 0 from the handler, or 99 from the
  // watchdog thread.
  return builder.run(std::move(context));
}

// The frame page calls iframe_call, then reports the answer or the error through iframe_done, so
// the test learns both the result and the frame's origin.
constexpr const char* kFramePage = R"(<!doctype html><script>
window.__KURLO_DESKTOP__.core.invoke('iframe_call', {from: 'frame'})
  .then(v => window.__KURLO_DESKTOP__.core.invoke('iframe_done', {ok: v}),
        e => window.__KURLO_DESKTOP__.core.invoke('iframe_done', {err: String(e)}));
</script>)";

// The local page runs every case one after another, collects the outcomes as ok/err objects, and
// sends them all in a single report call.
std::string local_page(const std::string& frame_url) {
  return R"(<!doctype html><html><body><iframe src=")" + frame_url + R"("></iframe><script>
const api = window.__KURLO_DESKTOP__;
const settle = p => p.then(v => ({ok: v}), e => ({err: e}));
(async () => {
  const out = {};
  out.sync = await settle(api.core.invoke('echo', {value: 'añil €'}));
  out.async = await settle(api.core.invoke('slow_echo', {value: 42}));
  out.parallel = await Promise.all([1, 2, 3].map(n => settle(api.core.invoke('slow_echo', {value: n}))));
  out.reject = await settle(api.core.invoke('fails', {}));
  out.unknown = await settle(api.core.invoke('nope', {}));
  out.denied = await settle(api.core.invoke('denied', {}));
  out.bytes = await settle(api.core.invoke('byte_count', new Uint8Array([1, 2, 3, 250])));
  out.noArgs = await settle(api.core.invoke('echo'));
  out.forged = (() => { try { window.__KURLO_DESKTOP__ = 1; } catch (e) {} return typeof window.__KURLO_DESKTOP__; })();
  let delivered;
  const got = new Promise(res => { delivered = res; });
  await api.event.listen('test:ping', e => delivered(e.payload));
  await api.core.invoke('emit_ping', {});
  out.event = await got;
  await api.core.invoke('report', out);
})();
</script></body></html>)";
}

// Shared by the access check, the handler and the test body; the mutex guards the map and both
// results, and finished counts the two final reports.
struct Seen {
  std::mutex mutex;
  std::map<std::string, CallOrigin> origins;
  Json report;
  Json iframe_result;
  std::atomic<int> finished{0};
};

TEST(Bridge, AnswersEveryCallOnceAndKnowsTheCallingFrame) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());

  // Serves the frame page from another origin, so calls from the iframe count as remote.
  test::HttpPages remote(std::map<std::string, std::string>{{"/frame.html", kFramePage}});
  const std::string page = local_page(remote.url("/frame.html"));
  // Assets are served from a brotli-compressed stream.
  const auto stream = test::brotli(page);
  const Asset assets[] = {{"/index.html", "text/html", stream}};
  const std::pair<std::string_view, std::span<const std::string_view>> no_pages[] = {{"/index.html", {}}};

  auto seen = std::make_shared<Seen>();
  Context context;
  context.config.product_name = "Bridge test";
  context.config.identifier = "com.kurlo.bridge-test";
  context.config.windows.push_back(WindowConfig{"main", "Bridge test", "index.html", 800, 600, std::nullopt});
  context.assets = AssetTable{assets, {}, no_pages};
  // Records the last origin seen for each command and refuses only "denied", which the page then
  // sees as the ACL error.
  context.access = [seen](std::string_view command, const CallOrigin& origin) {
    std::lock_guard lock(seen->mutex);
    seen->origins[std::string(command)] = origin;
    return command != "denied";
  };

  auto handler = [seen](Call& call) -> bool {
    // Byte payloads are not JSON, so args is null for them; byte_count reads the bytes itself.
    const Json& args = std::get_if<Json>(&call.payload) ? std::get<Json>(call.payload) : Json();
    if (call.command == "echo") {
      call.resolver.resolve(args);
    } else if (call.command == "slow_echo") {
      // The Call moves into a shared_ptr so it outlives the handler and belongs to the spawned
      // task, which answers it 50 ms later.
      auto owned = std::make_shared<Call>(std::move(call));
      owned->app.spawn([owned] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The second resolve is ignored: the page receives 42, and receives it once.
        owned->resolver.resolve(std::get<Json>(owned->payload)["value"]);
        owned->resolver.resolve("second answer is ignored");
      });
    } else if (call.command == "fails") {
      call.resolver.reject("No se pudo: razón");
    } else if (call.command == "byte_count") {
      // A Uint8Array argument arrives as the byte-vector alternative of the payload, not as JSON.
      auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
      call.resolver.resolve(bytes ? Json(*bytes) : Json("not bytes"));
    } else if (call.command == "emit_ping") {
      (void)call.app.emit("test:ping", Json{{"n", 7}});
      call.resolver.resolve(nullptr);
    } else if (call.command == "iframe_call") {
      call.resolver.resolve("frame answered");
    } else if (call.command == "iframe_done" || call.command == "report") {
      {
        std::lock_guard lock(seen->mutex);
        (call.command == "report" ? seen->report : seen->iframe_result) = args;
      }
      call.resolver.resolve(nullptr);
      // The app ends when the second of report and iframe_done arrives, in whichever order they
      // come.
      if (++seen->finished == 2) call.app.exit(0);
    } else {
      // Returning false lets the shell answer with its own "not found" text, as the "nope" case
      // expects.
      return false;
    }
    return true;
  };

  Builder builder;
  builder.invoke_handler(handler);
  auto code = run_until_done(builder, std::move(context), std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_EQ(*code, 0) << "the page did not finish";

  const Json& r = seen->report;
  // The echo handler answers with the whole argument object, so the value comes back wrapped in
  // it.
  EXPECT_EQ(r["sync"], Json({{"ok", {{"value", "añil €"}}}}));
  EXPECT_EQ(r["async"], Json({{"ok", 42}}));
  EXPECT_EQ(r["parallel"], Json::parse(R"([{"ok":1},{"ok":2},{"ok":3}])"));
  EXPECT_EQ(r["reject"], Json({{"err", "No se pudo: razón"}}));
  EXPECT_EQ(r["unknown"], Json({{"err", "Command nope not found"}}));
  EXPECT_EQ(r["denied"], Json({{"err", "Command denied not allowed by ACL"}}));
  EXPECT_EQ(r["bytes"], Json({{"ok", {1, 2, 3, 250}}}));
  // A call made with no arguments reaches the handler as an empty JSON object.
  EXPECT_EQ(r["noArgs"], Json({{"ok", Json::object()}}));
  // The page's attempt to overwrite the bridge global has no effect; it is still an object.
  EXPECT_EQ(r["forged"], "object");
  EXPECT_EQ(r["event"], Json({{"n", 7}}));

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->iframe_result, Json({{"ok", "frame answered"}}));
  // at() throws if the command never passed the access check, which would end the test here.
  const auto& top = seen->origins.at("echo");
  EXPECT_EQ(top.window_label, "main");
  EXPECT_TRUE(top.local);
  // The top page's origin is marked local and carries the page's own address.
  EXPECT_EQ(top.frame_url, "kurlo://pos.localhost/index.html");
  // The iframe is judged by its own address, not by the page around it.
  const auto& frame = seen->origins.at("iframe_call");
  EXPECT_EQ(frame.window_label, "main");
  EXPECT_FALSE(frame.local);
  EXPECT_EQ(frame.frame_url, remote.url("/frame.html"));
}

// Each probe sits exactly on a limit or one byte past it; with sized, a 1 MiB argument is the 8
// bytes of {"s":""} plus 1048568 letters.
constexpr const char* kLimitsPage = R"(<!doctype html><script>
const api = window.__KURLO_DESKTOP__;
const settle = p => p.then(v => ({ok: v}), e => ({err: e}));
const MiB = 1 << 20;
// Arguments whose JSON text is exactly n bytes: {"s":"..."} is 8 bytes around the text.
const sized = n => ({s: 'a'.repeat(n - 8)});
(async () => {
  const out = {};
  out.atDefault = await settle(api.core.invoke('size_of', sized(MiB)));
  out.pastDefault = await settle(api.core.invoke('size_of', sized(MiB + 1)));
  out.atRow = await settle(api.core.invoke('large_call', sized(8 * MiB)));
  out.pastRow = await settle(api.core.invoke('large_call', sized(8 * MiB + 1)));
  out.bytesAt = await settle(api.core.invoke('size_of', new Uint8Array(MiB)));
  out.bytesPast = await settle(api.core.invoke('size_of', new Uint8Array(MiB + 1)));
  // A text answer of n characters is n + 2 bytes of JSON.
  out.answerAt = await settle(api.core.invoke('answer_of', {n: 8 * MiB - 2}).then(v => v.length));
  out.answerPast = await settle(api.core.invoke('answer_of', {n: 8 * MiB - 1}));
  out.name257 = await settle(api.core.invoke('n'.repeat(257), {}));
  out.name256 = await settle(api.core.invoke('n'.repeat(256), {}));
  out.zeroInError = await settle(api.core.invoke('reject_with_zero', {}));
  // The channel still works after every refusal.
  out.after = await settle(api.core.invoke('size_of', {s: 'ok'}));
  await api.core.invoke('report', out);
})();
</script>)";

TEST(Bridge, CallsAndAnswersStopAtTheirLimitsWithOneText) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const auto stream = test::brotli(kLimitsPage);
  const Asset assets[] = {{"/index.html", "text/html", stream}};
  const std::pair<std::string_view, std::span<const std::string_view>> no_pages[] = {{"/index.html", {}}};
  Context context;
  context.config.product_name = "Bridge limits test";
  context.config.identifier = "com.kurlo.bridge-limits-test";
  context.config.windows.push_back(
      WindowConfig{"main", "Bridge limits test", "index.html", 800, 600, std::nullopt});
  context.assets = AssetTable{assets, {}, no_pages};
  // Every command is allowed, so only the size limits can refuse a call.
  context.access = [](std::string_view, const CallOrigin&) { return true; };

  auto report = std::make_shared<Json>();
  auto handler = [report](Call& call) -> bool {
    if (call.command == "size_of") {
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
        // Byte arguments are answered with their length and JSON arguments with the length of
        // their string, so the expected values drop the 8 bytes of framing.
        call.resolver.resolve(bytes->size());
      } else {
        call.resolver.resolve(std::get<Json>(call.payload)["s"].get<std::string>().size());
      }
    } else if (call.command == "large_call") {
      call.resolver.resolve(std::get<Json>(call.payload)["s"].get<std::string>().size());
    } else if (call.command == "answer_of") {
      // An answer of n letters is n + 2 bytes of JSON: 8388606 letters make exactly 8388608 bytes
      // and pass, one more letter goes past.
      call.resolver.resolve(std::string(std::get<Json>(call.payload)["n"].get<std::size_t>(), 'r'));
    } else if (call.command == "reject_with_zero") {
      // 14 bytes: "antes" (5), the zero byte (1) and "después" (8, since é takes two bytes in
      // UTF-8); the page receives only what comes before the zero.
      call.resolver.reject(std::string("antes\0después", 14));
    } else if (call.command == "report") {
      *report = std::get<Json>(call.payload);
      call.resolver.resolve(nullptr);
      call.app.exit(0);
    } else {
      return false;
    }
    return true;
  };
  // This row raises the argument limit for large_call to 8 MiB; size_of keeps the 1 MiB default.
  static constexpr limits::CommandLimit kRows[] = {{"large_call", 8u << 20}};
  Builder builder;
  builder.invoke_handler(handler).call_limits(kRows);
  auto code = run_until_done(builder, std::move(context), std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_EQ(*code, 0) << "the page did not finish";

  // Builds the shell's refusal text for arguments larger than a command's limit.
  auto too_large = [](const char* command, std::size_t limit) {
    return Json{{"err", std::format("argument size limit reached: the arguments of command `{}` are larger "
                                    "than {} bytes",
                                    command, limit)}};
  };
  const Json& r = *report;
  // 1048576 - 8 = 1048568 letters reached the handler, so an argument of exactly the limit passes.
  EXPECT_EQ(r["atDefault"], Json({{"ok", (1u << 20) - 8}}));
  EXPECT_EQ(r["pastDefault"], too_large("size_of", 1u << 20));
  EXPECT_EQ(r["atRow"], Json({{"ok", (8u << 20) - 8}}));
  EXPECT_EQ(r["pastRow"], too_large("large_call", 8u << 20));
  // Bytes are counted by their length, without any JSON framing: 1 MiB passes and 1 MiB + 1 does
  // not.
  EXPECT_EQ(r["bytesAt"], Json({{"ok", 1u << 20}}));
  EXPECT_EQ(r["bytesPast"], too_large("size_of", 1u << 20));
  EXPECT_EQ(r["answerAt"], Json({{"ok", (8u << 20) - 2}}));
  EXPECT_EQ(
      r["answerPast"],
      Json({{"err",
             "answer size limit reached: the answer of command `answer_of` is larger than 8388608 bytes"}}));
  EXPECT_EQ(r["name257"],
            Json({{"err", "command name limit reached: a command name is longer than 256 bytes"}}));
  // A 256-byte name passes the name check and fails only as an unknown command; 257 bytes is
  // refused first.
  EXPECT_EQ(r["name256"], Json({{"err", std::format("Command {} not found", std::string(256, 'n'))}}));
  // An error text ends at a zero byte, as the C string it once was.
  EXPECT_EQ(r["zeroInError"], Json({{"err", "antes"}}));
  // After every refusal a normal call still works: "ok" has length 2.
  EXPECT_EQ(r["after"], Json({{"ok", 2}}));
}

// A frame of another origin inside the page: calls when asked, and asks the test's server to answer
// the calls the shell holds, once the given number of them has arrived.
constexpr const char* kInFlightFrame = R"(<!doctype html><script>
addEventListener('message', async (e) => {
  let answer;
  if (e.data === 'call')
    answer = await window.__KURLO_DESKTOP__.core.invoke('echo', {from: 'frame'}).then(v => ({ok: v}), e => ({err: e}));
  if (e.data.release) answer = (await fetch('/release-' + e.data.release)).status;
  parent.postMessage(answer, '*');
});
parent.postMessage('ready', '*');
</script>)";

// Shared script: until retries a call up to 201 times, 50 ms apart, and stops at the first ok
// answer.
constexpr const char* kInFlightShared = R"(
const api = window.__KURLO_DESKTOP__;
const settle = p => p.then(v => ({ok: v}), e => ({err: e}));
// Once the shell has sent the replies, the web process takes them a moment later.
const until = async (call) => {
  for (let i = 0; ; i++) {
    const r = await call();
    if ('ok' in r || i === 200) return r;
    await new Promise(res => setTimeout(res, 50));
  }
};
)";

// The first document fills the call count and then the call memory, reloads with 1024 calls still
// held, and checks on reload that they still count before going on to next_url.
std::string in_flight_page(const std::string& frame_url, const std::string& next_url) {
  return std::string(R"(<!doctype html><html><body><script>)") + kInFlightShared + R"(
const frame = document.createElement('iframe');
frame.src = ')" + frame_url + R"(';
const fromFrame = () => new Promise(resolve => addEventListener('message', function once(e) {
  if (e.source !== frame.contentWindow) return;
  removeEventListener('message', once);
  resolve(e.data);
}));
// Listening before the frame is there, so that its first word is not missed.
const ready = fromFrame();
document.body.append(frame);
const ask = (what) => { const answer = fromFrame(); frame.contentWindow.postMessage(what, '*'); return answer; };
(async () => {
  await ready;
  const out = {};
  if (location.hash !== '#reloaded') {
    // 1024 calls wait in the shell: the next one is refused, from this frame and from the other.
    const held = [];
    for (let i = 0; i < 1024; i++) held.push(settle(api.core.invoke('hold', {i})));
    out.pastCount = await settle(api.core.invoke('echo', {}));
    out.fromFrame = await ask('call');
    out.inWorker = await new Promise(resolve => {
      const worker = new Worker(URL.createObjectURL(new Blob(['postMessage(typeof __KURLO_DESKTOP__)'])));
      worker.onmessage = e => resolve(e.data);
    });
    await ask({release: 1024});
    out.answered = (await Promise.all(held)).filter(r => 'ok' in r).length;
    out.afterCount = await settle(api.core.invoke('echo', {}));
    // A call of 32 MiB waits: another of just over what is left is refused, smaller ones pass.
    const largest = settle(api.core.invoke('hold', new Uint8Array(32 << 20)));
    out.pastBytes = await settle(api.core.invoke('hold', new Uint8Array((16 << 20) + 1)));
    out.besideLargest = await settle(api.core.invoke('echo', {s: 'a'.repeat(1 << 19)}).then(v => v.s.length));
    await ask({release: 1});
    out.largest = await largest;
    // Calls dropped without an answer give their room back too.
    const dropped = [];
    for (let i = 0; i < 1024; i++) dropped.push(settle(api.core.invoke('drop', {})));
    out.dropped = [...new Set((await Promise.all(dropped)).map(r => r.err))];
    out.afterDropped = await settle(api.core.invoke('echo', {}));
    await api.core.invoke('report', {stage: 'first', out});
    // The page's next document starts with this one's calls still waiting.
    for (let i = 0; i < 1024; i++) api.core.invoke('hold', {i}).catch(() => {});
    location.hash = 'reloaded';
    location.reload();
  } else {
    out.arrived = await settle(api.core.invoke('echo', {}));
    await ask({release: 1024});
    out.afterRelease = await until(() => settle(api.core.invoke('echo', {})));
    await api.core.invoke('report', {stage: 'reloaded', out});
    location.href = ')" + next_url + R"(';
  }
})();
</script></body></html>)";
}

// A call of 40 MiB waits while the page goes on to another site. Were its documents given another web
// process, with a count of its own, the shell's count would hold the page to its limits all the same.
constexpr const char* kInFlightNext = R"(<!doctype html><script>
(async () => {
  api.core.invoke('hold', new Uint8Array(40 << 20)).catch(() => {});
  await api.core.invoke('report', {stage: 'next', out: {}});
  location.href = location.href.replace('127.0.0.1', 'localhost').replace('next.html', 'last.html');
})();
</script>)";

// Opened on another origin while a 40 MiB call from the previous document is still held: a 9 MiB
// call is refused until /release-1 answers the held call.
constexpr const char* kInFlightLast = R"(<!doctype html><script>
(async () => {
  const out = {};
  out.arrived = await settle(api.core.invoke('size_of', new Uint8Array(9 << 20)));
  await fetch('/release-1');
  out.afterRelease = await until(() => settle(api.core.invoke('size_of', new Uint8Array(9 << 20))));
  await api.core.invoke('report', {stage: 'last', out});
})();
</script>)";

TEST(Bridge, CallsInFlightAreBoundedPerPageAcrossItsFramesAndDocuments) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Holds unanswered calls and the stage reports; arrived wakes the release route whenever a call
  // is added.
  struct Held {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::shared_ptr<Call>> calls;
    std::map<std::string, Json> reports;
  };
  auto held = std::make_shared<Held>();
  // "/release-<n>": once n calls are held (the page sent them, they may not all have reached the
  // handler yet), answers every held call with the size of its bytes, and comes back once the main
  // thread has sent the replies.
  auto release = [held](const std::string& path) {
    // Only the release paths act; every other path is served as it is.
    if (!path.starts_with("/release-")) return;
    // "/release-" is 9 characters, so "/release-1024" gives n = 1024.
    const std::size_t n = std::stoul(path.substr(9));
    std::vector<std::shared_ptr<Call>> calls;
    {
      std::unique_lock lock(held->mutex);
      // Waits up to 60 s for n calls to reach the handler, then takes every held call, even if
      // more than n have come in.
      held->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return held->calls.size() >= n; });
      calls.swap(held->calls);
    }
    for (const auto& call : calls) {
      auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call->payload);
      // Each call is answered outside the lock: byte payloads with their length, JSON payloads
      // with null.
      call->resolver.resolve(bytes ? Json(bytes->size()) : Json(nullptr));
    }
    calls.clear();
    (void)run_on_main([] { return true; });
  };
  // next.html and last.html get the shared script first, so api, settle and until exist there too.
  test::HttpPages remote(
      std::map<std::string, std::string>{{"/frame.html", kInFlightFrame},
                                         {"/release-1", "ok"},
                                         {"/release-1024", "ok"},
                                         {"/next.html", std::string("<!doctype html><script>") + kInFlightShared +
                                                            "</script>" + kInFlightNext},
                                         {"/last.html", std::string("<!doctype html><script>") + kInFlightShared +
                                                            "</script>" + kInFlightLast}},
      release);
  const auto stream = test::brotli(in_flight_page(remote.url("/frame.html"), remote.url("/next.html")));
  const Asset assets[] = {{"/index.html", "text/html", stream}};
  const std::pair<std::string_view, std::span<const std::string_view>> no_pages[] = {{"/index.html", {}}};
  Context context;
  context.config.product_name = "Bridge in-flight test";
  context.config.identifier = "com.kurlo.bridge-in-flight-test";
  context.config.windows.push_back(
      WindowConfig{"main", "Bridge in-flight test", "index.html", 800, 600, std::nullopt});
  context.assets = AssetTable{assets, {}, no_pages};
  context.access = [](std::string_view, const CallOrigin&) { return true; };

  auto handler = [held](Call& call) -> bool {
    if (call.command == "echo") {
      call.resolver.resolve(std::get<Json>(call.payload));
    } else if (call.command == "hold") {
      std::lock_guard lock(held->mutex);
      // The call is kept unanswered in a shared_ptr; until it is answered it counts toward the
      // page's call count and call memory.
      held->calls.push_back(std::make_shared<Call>(std::move(call)));
      // Wakes a release that is waiting for its count of calls.
      held->arrived.notify_all();
    } else if (call.command == "size_of") {
      call.resolver.resolve(std::get<std::vector<std::uint8_t>>(call.payload).size());
    } else if (call.command == "drop") {
      // Taken and let go without an answer.
    } else if (call.command == "report") {
      const Json& args = std::get<Json>(call.payload);
      {
        std::lock_guard lock(held->mutex);
        held->reports[args["stage"].get<std::string>()] = args["out"];
      }
      call.resolver.resolve(nullptr);
      // The last stage ends the app with 0; any earlier stop shows up as the watchdog's 99.
      if (args["stage"] == "last") call.app.exit(0);
    } else {
      return false;
    }
    return true;
  };
  // Rows raise the per-call limits to 40 MiB for hold and 16 MiB for size_of; echo keeps the
  // default.
  static constexpr limits::CommandLimit kRows[] = {{"hold", 40u << 20}, {"size_of", 16u << 20}};
  Builder builder;
  builder.invoke_handler(handler).call_limits(kRows);
  auto code = run_until_done(builder, std::move(context), std::chrono::seconds(90));
  ASSERT_TRUE(code.has_value()) << code.error();
  std::lock_guard lock(held->mutex);
  // The reports gathered so far show which stage the page got to.
  ASSERT_EQ(*code, 0) << "the page did not finish: " << Json(held->reports).dump();

  const Json too_many = {{"err", "call limit reached: this page already has 1024 calls waiting for an answer"}};
  // The page's calls may hold 50331648 bytes (48 MiB) at once while they wait for an answer.
  auto too_large = [](const char* command, std::size_t size, std::size_t left) {
    return Json{{"err", std::format("call memory limit reached: the arguments of command `{}` take {} bytes but "
                                    "only {} of the 50331648 bytes for this page's calls waiting for an answer "
                                    "are left",
                                    command, size, left)}};
  };
  const Json& first = held->reports["first"];
  EXPECT_EQ(first["pastCount"], too_many);
  EXPECT_EQ(first["fromFrame"], too_many);
  // A worker started by the page has no bridge global.
  EXPECT_EQ(first["inWorker"], "undefined");
  // All 1024 held calls were answered with ok once the release ran.
  EXPECT_EQ(first["answered"], 1024);
  EXPECT_EQ(first["afterCount"], Json({{"ok", Json::object()}}));
  // 32 MiB held leaves 48 - 32 = 16 MiB, so 16 MiB + 1 is refused with 16777216 bytes left.
  EXPECT_EQ(first["pastBytes"], too_large("hold", (16u << 20) + 1, 16u << 20));
  // A 512 KiB text fits both echo's 1 MiB default and the 16 MiB still free.
  EXPECT_EQ(first["besideLargest"], Json({{"ok", 1 << 19}}));
  EXPECT_EQ(first["largest"], Json({{"ok", 32u << 20}}));
  EXPECT_EQ(first["dropped"], Json::array({"Command drop was dropped without an answer"}));
  EXPECT_EQ(first["afterDropped"], Json({{"ok", Json::object()}}));
  const Json& reloaded = held->reports["reloaded"];
  // The reloaded document starts with the 1024 calls its predecessor left waiting, so its first
  // call is refused.
  EXPECT_EQ(reloaded["arrived"], too_many);
  EXPECT_EQ(reloaded["afterRelease"], Json({{"ok", Json::object()}}));
  const Json& last = held->reports["last"];
  // 40 MiB held from the previous site leaves 8 MiB, so 9 MiB is refused even on the new origin;
  // once the release has answered the held call, the same 9 MiB call passes.
  EXPECT_EQ(last["arrived"], too_large("size_of", 9u << 20, 8u << 20));
  EXPECT_EQ(last["afterRelease"], Json({{"ok", 9u << 20}}));
}

// A window closed while its calls still wait (a customer screen whose receipts wait on a silent
// printer) and built again under its label: its new page shares the count with them.
// The window built again can call nothing until its predecessor's calls are answered: this window
// answers them when it asks.
constexpr const char* kRebuiltMain = R"(<!doctype html><script>
const api = window.__KURLO_DESKTOP__;
const channel = new BroadcastChannel('rebuilt');
channel.onmessage = async () => channel.postMessage(await api.core.invoke('release', {}));
api.core.invoke('open_side', {});
</script>)";

// On its first load the side page leaves 1024 calls held; once rebuilt (#again), it checks that it
// is refused, asks the main window through a BroadcastChannel to answer them, then retries echo.
constexpr const char* kRebuiltSide = R"(<!doctype html><script>
const api = window.__KURLO_DESKTOP__;
const settle = p => p.then(v => ({ok: v}), e => ({err: e}));
(async () => {
  if (location.hash !== '#again') {
    for (let i = 0; i < 1023; i++) api.core.invoke('hold', {i}).catch(() => {});
    // The 1024th, held as well; it reaches the shell last, the window's calls keeping their order.
    api.core.invoke('rebuild', {}).catch(() => {});
    return;
  }
  const out = {};
  out.arrived = await settle(api.core.invoke('echo', {}));
  const channel = new BroadcastChannel('rebuilt');
  out.released = await new Promise(res => { channel.onmessage = e => res(e.data); channel.postMessage('release'); });
  for (let i = 0; i < 200; i++) {
    out.afterRelease = await settle(api.core.invoke('echo', {}));
    if ('ok' in out.afterRelease) break;
    await new Promise(res => setTimeout(res, 50));
  }
  await api.core.invoke('report', out);
})();
</script>)";

TEST(Bridge, AWindowBuiltAgainCountsTheCallsItsPredecessorLeftWaiting) {
  test::VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Held calls from the side window and the final report, guarded by the mutex.
  struct Held {
    std::mutex mutex;
    std::vector<std::shared_ptr<Call>> calls;
    Json report;
  };
  auto held = std::make_shared<Held>();
  const auto main_page = test::brotli(kRebuiltMain);
  const auto side_page = test::brotli(kRebuiltSide);
  const Asset assets[] = {{"/index.html", "text/html", main_page}, {"/side.html", "text/html", side_page}};
  const std::pair<std::string_view, std::span<const std::string_view>> no_pages[] = {{"/index.html", {}},
                                                                                    {"/side.html", {}}};
  Context context;
  context.config.product_name = "Bridge rebuilt window test";
  context.config.identifier = "com.kurlo.bridge-rebuilt-window-test";
  context.config.windows.push_back(
      WindowConfig{"main", "Bridge rebuilt window test", "index.html", 800, 600, std::nullopt});
  context.assets = AssetTable{assets, {}, no_pages};
  context.access = [](std::string_view, const CallOrigin&) { return true; };

  // Both side windows share the label "side", which is what ties the rebuilt window to its
  // predecessor's calls.
  auto side = [](std::string url) {
    WindowSpec spec;
    spec.label = "side";
    spec.title = "side";
    spec.url = std::move(url);
    return spec;
  };
  auto handler = [held, side](Call& call) -> bool {
    if (call.command == "echo") {
      call.resolver.resolve(std::get<Json>(call.payload));
    } else if (call.command == "hold") {
      std::lock_guard lock(held->mutex);
      held->calls.push_back(std::make_shared<Call>(std::move(call)));
    } else if (call.command == "open_side") {
      // Answers whether the window was built.
      auto built = call.app.build_window(side("side.html"));
      call.resolver.resolve(built.has_value());
    } else if (call.command == "rebuild") {
      // App is copied before the call is moved into the held list.
      const App app = call.app;
      {
        std::lock_guard lock(held->mutex);
        // The rebuild call is itself held, making 1023 + 1 = 1024 calls waiting.
        held->calls.push_back(std::make_shared<Call>(std::move(call)));
      }
      // Not from within the view's own delivery of the call.
      post_to_main([app, side] {
        // The old side window closes and a new one is built under the same label; if building
        // fails, exit code 3 makes the test fail.
        if (auto window = app.window("side")) (void)window->close();
        if (auto built = app.build_window(side("side.html#again")); !built) app.exit(3);
      });
    } else if (call.command == "release") {
      std::vector<std::shared_ptr<Call>> calls;
      {
        std::lock_guard lock(held->mutex);
        // Swapped out under the lock and answered outside it.
        calls.swap(held->calls);
      }
      for (const auto& c : calls) c->resolver.resolve(nullptr);
      // The main window's release returns the number of calls it answered to the side page.
      call.resolver.resolve(calls.size());
    } else if (call.command == "report") {
      {
        std::lock_guard lock(held->mutex);
        held->report = std::get<Json>(call.payload);
      }
      call.resolver.resolve(nullptr);
      call.app.exit(0);
    } else {
      return false;
    }
    return true;
  };
  Builder builder;
  builder.invoke_handler(handler);
  auto code = run_until_done(builder, std::move(context), std::chrono::seconds(90));
  ASSERT_TRUE(code.has_value()) << code.error();
  std::lock_guard lock(held->mutex);
  ASSERT_EQ(*code, 0) << "the page did not finish: " << held->report.dump();
  EXPECT_EQ(held->report["arrived"],
            Json({{"err", "call limit reached: this page already has 1024 calls waiting for an answer"}}));
  // 1023 hold calls plus the rebuild call, all answered by the release.
  EXPECT_EQ(held->report["released"], 1024);
  EXPECT_EQ(held->report["afterRelease"], Json({{"ok", Json::object()}}));
}

}  // namespace
}  // namespace kurlo::shell
