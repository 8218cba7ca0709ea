// Round trips through the real bridge (a page in a real window calling a sync and an async command)
// and start-up to the first page loaded. Needs an X display; without one it starts Xvfb itself.
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shell/builder.hpp"
#include "support/display.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// kBatch is the number of calls in one batch and kBatches the number of batches per kind. The page
// spells out 15 and 200 as literals, so a change here must also be made there. Otherwise
// report_batches divides each batch time by the wrong count.
constexpr int kBatch = 200;
constexpr int kBatches = 15;

// Each invoke is awaited before the next one starts, so a batch is 200 round trips back to back.
// Batch times are sent in seconds (performance.now() is in ms, divided by 1000). The 'loaded' call
// comes first, so its time marks start-up alone.
constexpr const char* kPage = R"(<!doctype html><script>
const api = window.__KURLO_DESKTOP__;
(async () => {
  await api.core.invoke('loaded', {});
  const times = {sync: [], async: []};
  for (const kind of ['sync', 'async']) {
    for (let b = 0; b < )"
                              "15"
                              R"(; b++) {
      const t0 = performance.now();
      for (let i = 0; i < )"
                              "200"
                              R"(; i++) await api.core.invoke(kind, {i});
      times[kind].push((performance.now() - t0) / 1000);
    }
  }
  await api.core.invoke('done', times);
})();
</script>)";

// The invoke handler fills this while the shell runs. The benchmarks read it only after
// builder.run has returned.
struct Results {
  double startup_seconds = 0;
  std::vector<double> sync_batches, async_batches;
};
Results g_results;

void run_shell_once() {
  kurlo::bench::ensure_display();
  kurlo::bench::use_private_data_folders();
  std::string page = kPage;
  // The worst-case compressed size plus a margin. BrotliEncoderCompress takes size as the buffer
  // capacity and writes back the real length, which the resize then keeps.
  size_t size = BrotliEncoderMaxCompressedSize(page.size()) + 64;
  // Static, so the bytes outlive this function for the asset table that refers to them. The
  // initialiser runs only on the first call.
  static std::vector<std::uint8_t> stream(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                        reinterpret_cast<const uint8_t*>(page.data()), &size, stream.data());
  stream.resize(size);
  static const kurlo::shell::Asset assets[] = {{"/index.html", "text/html", stream}};
  static const std::pair<std::string_view, std::span<const std::string_view>> pages[] = {{"/index.html", {}}};

  kurlo::shell::Context context;
  context.config.product_name = "Bridge benchmark";
  context.config.identifier = "com.kurlo.bridge-bench";
  context.config.windows.push_back({"main", "Bridge benchmark", "index.html", 800, 600, std::nullopt});
  context.assets = kurlo::shell::AssetTable{assets, {}, pages};

  // Taken before the Builder exists, so start-up covers building, running, opening the window and
  // loading the page until its first 'loaded' invoke.
  const auto start = Clock::now();
  kurlo::shell::Builder builder;
  // Returns true for the four command names it answers and false for any other.
  builder.invoke_handler([start](kurlo::shell::Call& call) {
    const auto& args = std::get<kurlo::Json>(call.payload);
    if (call.command == "loaded") {
      g_results.startup_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      call.resolver.resolve(nullptr);
    } else if (call.command == "sync") {
      // Answered inline, echoing the page's i, so this measures the plain bridge round trip.
      call.resolver.resolve(args["i"]);
    } else if (call.command == "async") {
      // The Call is moved into a shared_ptr so it outlives this handler; the task given to
      // app.spawn resolves it later with the same i.
      auto owned = std::make_shared<kurlo::shell::Call>(std::move(call));
      owned->app.spawn([owned] { owned->resolver.resolve(std::get<kurlo::Json>(owned->payload)["i"]); });
    } else if (call.command == "done") {
      g_results.sync_batches = args["sync"].get<std::vector<double>>();
      g_results.async_batches = args["async"].get<std::vector<double>>();
      call.resolver.resolve(nullptr);
      // Exiting the app ends builder.run, after both arrays are stored.
      call.app.exit(0);
    } else {
      return false;
    }
    return true;
  });
  (void)builder.run(std::move(context));
  kurlo::bench::stop_display();
}

// Each iteration reports one batch's seconds divided by kBatch, the mean time per call. For
// example, 0.05 s / 200 = 250 µs. With Iterations(kBatches) each batch is used once; the modulo
// only wraps if more iterations are asked for.
void report_batches(benchmark::State& state, const std::vector<double>& batches) {
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(batches[i++ % batches.size()] / kBatch);
}

void BM_SyncCommandRoundTrip(benchmark::State& state) { report_batches(state, g_results.sync_batches); }
void BM_AsyncCommandRoundTrip(benchmark::State& state) { report_batches(state, g_results.async_batches); }
void BM_StartupToFirstPageLoaded(benchmark::State& state) {
  // A single recorded value, replayed for the one iteration.
  for (auto _ : state) state.SetIterationTime(g_results.startup_seconds);
}

BENCHMARK(BM_SyncCommandRoundTrip)->UseManualTime()->Iterations(kBatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsyncCommandRoundTrip)->UseManualTime()->Iterations(kBatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartupToFirstPageLoaded)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Initialize runs first so flags are parsed; the shell then runs once and the benchmarks only
// replay what it recorded. An empty sync_batches means 'done' never arrived.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  run_shell_once();
  if (g_results.sync_batches.empty()) {
    std::fprintf(stderr, "the benchmark page did not finish\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
