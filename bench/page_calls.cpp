// The largest calls each command accepts, made by a page in a real window through the real bridge:
// for each, how long the main thread was held at most (a probe thread asks the main loop for a turn
// every millisecond), the page's round trip, and the process's peak resident memory above what it
// held before the call. Also calls just past the limits, which must cost next to nothing. Needs an
// X display; without one it starts Xvfb itself.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "shell/builder.hpp"
#include "support/display.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each case runs this many times; the value replaces ROUNDS in the page.
constexpr int kRounds = 3;

// Cases: [name, command, args made from the limits]. `fit(limit, make)` finds the largest n for which
// the JSON text of make(n) is at most `limit` bytes; `past(limit, make)` the smallest beyond it.
constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8"><script>
const api = window.__KURLO_DESKTOP__;
const MiB = 1 << 20;
// Bytes of arguments each command takes, from the shell's own table.
const LIMITS = LIMITS_JSON;
const size = (v) => new TextEncoder().encode(JSON.stringify(v)).length;
function fit(limit, make) {
  let lo = 0, hi = 1;
  while (size(make(hi)) <= limit) { lo = hi; hi *= 2; }
  while (hi - lo > 1) { const mid = Math.floor((lo + hi) / 2); if (size(make(mid)) <= limit) lo = mid; else hi = mid; }
  return make(lo);
}
function past(limit, make) {
  let hi = 1;
  while (size(make(hi)) <= limit) hi *= 2;
  let lo = hi / 2;
  while (hi - lo > 1) { const mid = Math.floor((lo + hi) / 2); if (size(make(mid)) <= limit) lo = mid; else hi = mid; }
  return make(hi);
}
const A = (n) => Array(n).fill('a');
const bytes255 = (n) => Array(n).fill(255);
const closed = {kind: 'network', host: '127.0.0.1', port: CLOSED_PORT};
(async () => {
  const png = new Uint8Array(await (await fetch('big.png')).arrayBuffer());
  await api.event.listen('bench-event', () => {});
  const cases = [
    ['path|resolve at its limit', 'builtin:path|resolve', (limit) => fit(limit, (n) => ({paths: A(n)}))],
    ['path|join at its limit', 'builtin:path|join', (limit) => fit(limit, (n) => ({paths: A(n)}))],
    ['path|normalize at its limit', 'builtin:path|normalize', (limit) => fit(limit, (n) => ({path: 'a/'.repeat(n)}))],
    ['path|dirname at its limit', 'builtin:path|dirname', (limit) => fit(limit, (n) => ({path: 'a/'.repeat(n)}))],
    ['path|basename at its limit', 'builtin:path|basename', (limit) => fit(limit, (n) => ({path: 'a/'.repeat(n), ext: '.x'}))],
    ['path|extname at its limit', 'builtin:path|extname', (limit) => fit(limit, (n) => ({path: '.a'.repeat(n)}))],
    ['path|is_absolute at its limit', 'builtin:path|is_absolute', (limit) => fit(limit, (n) => ({path: 'a'.repeat(n)}))],
    ['path|resolve_directory', 'builtin:path|resolve_directory', () => ({directory: 'appData', path: 'a'})],
    ['event|emit at its limit', 'builtin:event|emit', (limit) => fit(limit, (n) => ({event: 'bench-event', payload: 'a'.repeat(n)}))],
    ['event|emit_to at its limit', 'builtin:event|emit_to', (limit) => fit(limit, (n) => ({target: 'main', event: 'bench-event', payload: A(n)}))],
    ['event|emit, object of many members', 'builtin:event|emit', (limit) => fit(limit, (n) => { const p = {}; for (let i = 0; i < n; i++) p['k' + i] = 0; return {event: 'bench-event', payload: p}; })],
    ['image|new at its limit', 'builtin:image|new', () => ({rgba: bytes255(510 * 510 * 4), width: 510, height: 510})],
    ['image|from_bytes 4096x4096 PNG', 'builtin:image|from_bytes', () => png],
    ['image|rgba 4096x4096', 'builtin:image|rgba', null],
    ['image|size', 'builtin:image|size', null],
    ['resources|close', 'builtin:resources|close', null],
    ['app|version', 'builtin:app|version', () => ({})],
    ['window|inner_size', 'builtin:window|inner_size', () => ({})],
    ['webview|size', 'builtin:webview|size', () => ({})],
    ['get_system_info', 'get_system_info', () => ({})],
    ['open_external at its limit (not https)', 'open_external', (limit) => fit(limit, (n) => ({url: 'http://a.example/' + 'a'.repeat(n)}))],
    ['print_raw at its limit, closed port', 'print_raw', (limit) => fit(limit, (n) => ({target: closed, data: bytes255(n)}))],
    ['print_document at its limit, not base64', 'print_document', (limit) => fit(limit, (n) => ({request: {target: {kind: 'system', queue: 'nada'}, pdfBase64: 'A'.repeat(n) + '*', title: 'x'}}))],
    ['past: path|normalize of 400 MB', 'builtin:path|normalize', () => ({path: 'a'.repeat(400 * 1000 * 1000)})],
    ['past: open_external of 300 MB', 'open_external', () => ({url: 'https://a.example/' + 'a'.repeat(300 * 1000 * 1000)})],
    ['past: print_raw of 32 M values', 'print_raw', () => ({target: closed, data: new Array(32 * 1000 * 1000).fill(0)})],
    ['path|resolve of 400,000 segments', 'builtin:path|resolve', () => ({paths: A(400000)})],
    ['past: path|resolve of 1,200,000 segments', 'builtin:path|resolve', () => ({paths: A(1200000)})],
    ['past: path|normalize 1 byte over', 'builtin:path|normalize', (limit) => past(limit, (n) => ({path: 'a'.repeat(n)}))],
  ];
  let image = null;
  const chosen = new RegExp(FILTER);
  for (const [name, command, make] of cases) {
    // The image that image|rgba and image|size read is made by image|from_bytes.
    if (!chosen.test(name) && !(command === 'builtin:image|from_bytes' && chosen.test('image|rgba'))) continue;
    for (let round = 0; round < ROUNDS; round++) {
      let args = make ? make(LIMITS[command]) : {rid: image};
      if (name.startsWith('resources|close')) {
        const made = await api.core.invoke('builtin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1});
        args = {rid: made.rid};
      }
      await api.core.invoke('bench:begin', {});
      const t0 = performance.now();
      const answer = await api.core.invoke(command, args).then((v) => ({ok: v}), (e) => ({err: String(e)}));
      const ms = performance.now() - t0;
      args = null;
      const ok = 'ok' in answer;
      if (command === 'builtin:image|from_bytes' && ok) {
        if (image !== null) await api.core.invoke('builtin:resources|close', {rid: image});
        image = answer.ok.rid;
      }
      const length = ok && Array.isArray(answer.ok) ? answer.ok.length : null;
      const shown = length === null ? answer.ok : answer.ok.slice(0, 6);
      const text = ok ? JSON.stringify(shown ?? null).slice(0, 80) : answer.err.slice(0, 160);
      await api.core.invoke('bench:end', {name, ms, ok, length, text});
    }
  }
  await api.core.invoke('bench:done', {});
})().catch((e) => api.core.invoke('bench:done', {error: String(e && e.stack || e)}));
</script>)";

// One round of one case. peak_mb is VmHWM after the call minus VmRSS taken at bench:begin.
struct Sample {
  double round_trip_ms = 0;
  double main_thread_ms = 0;
  double peak_mb = 0;
  bool ok = false;
  std::string text;
};

// order keeps cases in the order the page first reported them, since by_case is sorted by name.
// error holds the page's failure text, if any.
struct Results {
  std::vector<std::string> order;
  std::map<std::string, std::vector<Sample>> by_case;
  std::string error;
};
Results g_results;

// Asks the main loop for a turn every millisecond and keeps the longest wait.
class MainThreadProbe {
 public:
  // The probe thread starts at construction, so it is created from the setup callback, once the
  // main loop exists.
  MainThreadProbe() : thread_([this] { run(); }) {}
  ~MainThreadProbe() {
    stop_ = true;
    thread_.join();
  }
  void reset() { longest_us_ = 0; }
  double longest_ms() const { return static_cast<double>(longest_us_.load()) / 1000.0; }

 private:
  struct Turn {
    MainThreadProbe* probe;
    Clock::time_point asked;
  };
  // Runs on the main loop. The time since the request was made is how long the loop was busy. The
  // Turn was heap-allocated for this one request and is freed here.
  static gboolean on_turn(gpointer data) {
    auto* turn = static_cast<Turn*>(data);
    auto* probe = turn->probe;
    const auto waited =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - turn->asked).count();
    std::int64_t seen = probe->longest_us_.load();
    // On failure compare_exchange_weak reloads seen. The loop stops once the stored value is at
    // least waited or the swap succeeds, so only a larger wait raises the maximum.
    while (waited > seen && !probe->longest_us_.compare_exchange_weak(seen, waited)) {
    }
    {
      std::lock_guard lock(probe->mutex_);
      probe->answered_ = true;
    }
    probe->cv_.notify_one();
    delete turn;
    return G_SOURCE_REMOVE;
  }
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        answered_ = false;
      }
      // A null context is the default main context. Called from this thread, which does not own
      // that context, GLib queues on_turn as a source at high priority rather than calling it.
      g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, on_turn, new Turn{this, Clock::now()}, nullptr);
      std::unique_lock lock(mutex_);
      while (!answered_ && !stop_) cv_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // This is atomic because on_turn writes it on the main loop while the handler reads and resets
  // it.
  std::atomic<std::int64_t> longest_us_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::thread thread_;
};

// The field's value is in kB; stod stops at the unit text, and dividing by 1024 gives the figure
// used as MB. A missing field yields 0.
double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  return 0;
}

// Resets the peak resident size to what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A loopback port that refuses connections: bound, never listening.
int closed_port(int& fd) {
  // Port 0 lets the kernel choose. Because the socket is bound but never listens, connections are
  // refused. The caller keeps fd open until after the run, so the port stays reserved.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// 4096 x 4096 opaque white: every value of its pixels is 255, the longest answer image|rgba gives.
std::vector<std::uint8_t> white_png() {
  // 4096 × 4096 pixels × 4 bytes = 67,108,864 bytes of pixel data. Level 9 keeps the uniform
  // image's file small.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4096, 4096);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "9", nullptr);
  g_object_unref(pixbuf);
  // The pixbuf buffer is copied out and then released with g_free.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// Generic mode, since this packs both the page text and the PNG bytes. size is capacity in and
// compressed length out.
std::vector<std::uint8_t> compress(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Searching resumes after the inserted text, so a replacement that contains from is not replaced
// again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The cases the page runs: those whose names match --benchmark_filter, as Google Benchmark would
// choose among them.
std::string g_filter = ".";

void run_shell_once() {
  kurlo::bench::ensure_display();
  kurlo::bench::use_private_data_folders();
  // Points the session bus address at a socket path under /nonexistent.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kurlo-bench-bus", 1);
  int refusing = -1;
  const int port = closed_port(refusing);
  // FILTER is replaced by a JSON string, so the page receives a quoted, escaped literal for its
  // RegExp.
  std::string page =
      replaced(replaced(kPage, "CLOSED_PORT", std::to_string(port)), "ROUNDS", std::to_string(kRounds));
  page = replaced(page, "FILTER", kurlo::Json(g_filter).dump());
  // Each listed command's argument_bytes comes from the app's own call limit table and replaces
  // LIMITS_JSON. Cases not listed here read undefined and ignore their limit.
  kurlo::Json limits = kurlo::Json::object();
  for (const char* command :
       {"builtin:path|resolve", "builtin:path|join", "builtin:path|normalize", "builtin:path|dirname",
        "builtin:path|basename", "builtin:path|extname", "builtin:path|is_absolute", "builtin:event|emit",
        "builtin:event|emit_to", "open_external", "print_raw", "print_document"})
    limits[command] = kurlo::shell::limits::limits_for(command, kurlo::app::kCallLimits).argument_bytes;
  page = replaced(page, "LIMITS_JSON", limits.dump());
  // Static, so the asset table's references stay valid for the whole run.
  static std::vector<std::uint8_t> html = compress(page);
  const auto png = white_png();
  static std::vector<std::uint8_t> png_stream =
      compress(std::string(reinterpret_cast<const char*>(png.data()), png.size()));
  // big.png is what the page fetches for the image|from_bytes case.
  static const kurlo::shell::Asset assets[] = {{"/index.html", "text/html", html},
                                               {"/big.png", "image/png", png_stream}};
  static const std::pair<std::string_view, std::span<const std::string_view>> pages[] = {{"/index.html", {}}};

  kurlo::shell::Context context;
  context.config.product_name = "Page calls benchmark";
  context.config.identifier = "com.kurlo.page-calls-bench";
  context.config.windows.push_back({"main", "Page calls benchmark", "index.html", 800, 600, std::nullopt});
  context.assets = kurlo::shell::AssetTable{assets, {}, pages};
  // Lets every command through from any origin, so no case is refused for access.
  context.access = [](std::string_view, const kurlo::shell::CallOrigin&) { return true; };

  // Both lambdas copy these pointers. The probe is created in setup, and before_mb carries the
  // resident size from bench:begin to bench:end.
  auto probe = std::make_shared<std::unique_ptr<MainThreadProbe>>();
  auto before_mb = std::make_shared<double>(0);
  kurlo::shell::Builder builder;
  builder.call_limits(kurlo::app::kCallLimits)
      .setup([probe](const kurlo::shell::App&) { *probe = std::make_unique<MainThreadProbe>(); })
      .invoke_handler([probe, before_mb](kurlo::shell::Call& call) {
        // Measured commands go to the app's real handler, so they take the same path as in the
        // app.
        if (!call.command.starts_with("bench:")) return kurlo::app::invoke_handler(call);
        const auto& args = std::get<kurlo::Json>(call.payload);
        // Sent before the page starts its timer, so this reset is not counted in the round trip.
        if (call.command == "bench:begin") {
          reset_peak();
          *before_mb = status_mb("VmRSS:");
          (*probe)->reset();
        } else if (call.command == "bench:end") {
          // main_thread_ms is the longest main-loop wait since bench:begin, and peak_mb the
          // high-water mark above the resident size at that time.
          Sample s{args["ms"].get<double>(), (*probe)->longest_ms(), status_mb("VmHWM:") - *before_mb,
                   args["ok"].get<bool>(), args["text"].get<std::string>()};
          if (!args["length"].is_null()) s.text += " (" + args["length"].dump() + " values)";
          const std::string name = args["name"].get<std::string>();
          // A name is added to order only on its first sample.
          if (!g_results.by_case.contains(name)) g_results.order.push_back(name);
          g_results.by_case[name].push_back(s);
        } else if (call.command == "bench:done") {
          if (args.contains("error")) g_results.error = args["error"].get<std::string>();
          // Unlike (*probe)->reset() above, this resets the unique_ptr, destroying the probe and
          // joining its thread before the app exits.
          probe->reset();
          call.resolver.resolve(nullptr);
          call.app.exit(0);
          return true;
        } else {
          return false;
        }
        // bench:begin and bench:end both resolve with null here.
        call.resolver.resolve(nullptr);
        return true;
      });
  (void)builder.run(std::move(context));
  // Kept open until the shell has finished, so the refused port stays bound throughout.
  close(refusing);
  kurlo::bench::stop_display();
}

// Each iteration reports one sample's main-thread hold as its manual time, so the benchmark's time
// is the main-thread figure and not the round trip. The label shows the outcome of the last round.
void report(benchmark::State& state, const std::vector<Sample>& samples) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Sample& s = samples[i++ % samples.size()];
    state.SetIterationTime(s.main_thread_ms / 1000.0);
  }
  auto [min_main, max_main] = std::minmax_element(
      samples.begin(), samples.end(), [](auto& a, auto& b) { return a.main_thread_ms < b.main_thread_ms; });
  auto [min_peak, max_peak] = std::minmax_element(samples.begin(), samples.end(),
                                                  [](auto& a, auto& b) { return a.peak_mb < b.peak_mb; });
  double trip = 0;
  for (const auto& s : samples) trip = std::max(trip, s.round_trip_ms);
  state.counters["main_max_ms"] = max_main->main_thread_ms;
  state.counters["main_min_ms"] = min_main->main_thread_ms;
  state.counters["peak_max_MB"] = max_peak->peak_mb;
  state.counters["peak_min_MB"] = min_peak->peak_mb;
  state.counters["round_trip_max_ms"] = trip;
  state.SetLabel((samples.back().ok ? "ok " : "refused: ") + samples.back().text);
}

}  // namespace

// The filter is read before Initialize, which removes the flags it consumes from argv. 19 is the
// length of "--benchmark_filter=".
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--benchmark_filter=")) g_filter = argv[i] + 19;
  benchmark::Initialize(&argc, argv);
  run_shell_once();
  if (!g_results.error.empty() || g_results.order.empty()) {
    std::fprintf(stderr, "the benchmark page did not finish: %s\n", g_results.error.c_str());
    return 1;
  }
  // One benchmark per reported case, in page order, each run once per sample. The lambda holds a
  // reference into by_case, which is no longer changed.
  for (const auto& name : g_results.order) {
    const auto& samples = g_results.by_case[name];
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&samples](benchmark::State& state) { report(state, samples); })
        ->UseManualTime()
        ->Iterations(static_cast<benchmark::IterationCount>(samples.size()))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
