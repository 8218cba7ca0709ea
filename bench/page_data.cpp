// What a page's data costs on the main thread, without the window around it: reading a call's
// arguments and running a built-in on them, up to the largest call the barrier admits, at sizes that
// double so that the fitted complexity shows any walk that is not linear.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "shell/app_inner.hpp"
#include "shell/page_call.hpp"

namespace {

using kurlo::Json;
using namespace kurlo::shell;

struct Answer {
  bool ok = false;
  std::size_t length = 0;
};

// Runs one call as the barrier hands it on; the answer's text is built but not sent. A decoded
// image is answered from the main loop once its helper is done.
Answer call(AppInner& app, const std::string& command, std::string_view json,
            std::span<const std::uint8_t> bytes = {}) {
  auto answer = std::make_shared<std::optional<Answer>>();
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = command;
  channel->answer_limit = call_limits(app, command).answer_bytes;
  channel->send = [answer](bool ok, std::string text) { *answer = Answer{ok, text.size()}; };
  dispatch_call(app, command, "main", "kurlo://pos.localhost/index.html", !bytes.empty(), json, bytes,
                Resolver(channel));
  while (!*answer) g_main_context_iteration(nullptr, TRUE);
  return **answer;
}

std::string strings_array(std::size_t n, const char* key) {
  std::string out = std::string("{\"") + key + "\":[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",\"a\"" : "\"a\"";
  return out + "]}";
}

std::string numbers_array(std::size_t n) {
  std::string out = "{\"payload\":[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",255" : "255";
  return out + "]}";
}

std::string many_members(std::size_t n) {
  std::string out = "{\"payload\":{";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out + "}}";
}

std::string long_path(std::size_t n) {
  std::string out = "{\"path\":\"";
  for (std::size_t i = 0; i < n; ++i) out += "a/";
  return out + "\"}";
}

void finish(benchmark::State& state, std::size_t text_bytes) {
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
  state.counters["text_MiB"] = static_cast<double>(text_bytes) / (1 << 20);
}

template <class Make>
void parse(benchmark::State& state, Make make) {
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = parse_arguments("builtin:event|emit", text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  finish(state, text.size());
}

void BM_ParseStrings(benchmark::State& s) {
  parse(s, [](std::size_t n) { return strings_array(n, "payload"); });
}
void BM_ParseNumbers(benchmark::State& s) { parse(s, numbers_array); }
void BM_ParseMembers(benchmark::State& s) { parse(s, many_members); }
void BM_ParseLongString(benchmark::State& s) { parse(s, long_path); }

template <class Make>
void builtin(benchmark::State& state, const std::string& command, Make make) {
  auto app = std::make_shared<AppInner>();
  const std::string text = make(static_cast<std::size_t>(state.range(0)));
  if (text.size() > call_limits(*app, command).argument_bytes) {
    state.SkipWithError("beyond the argument limit");
    return;
  }
  for (auto _ : state) {
    auto answer = call(*app, command, text);
    if (!answer.ok) state.SkipWithError("refused");
  }
  finish(state, text.size());
}

void BM_PathResolve(benchmark::State& s) {
  builtin(s, "builtin:path|resolve", [](std::size_t n) { return strings_array(n, "paths"); });
}
void BM_PathJoin(benchmark::State& s) {
  builtin(s, "builtin:path|join", [](std::size_t n) { return strings_array(n, "paths"); });
}
void BM_PathNormalize(benchmark::State& s) { builtin(s, "builtin:path|normalize", long_path); }
void BM_PathDirname(benchmark::State& s) { builtin(s, "builtin:path|dirname", long_path); }

// image|rgba of a square white image of range(0) x range(0) pixels, the longest answer per pixel,
// written in parts of the bridge's size and dropped, as the bridge sends them.
void BM_ImageRgba(benchmark::State& state) {
  auto app = std::make_shared<AppInner>();
  const int side = static_cast<int>(state.range(0));
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  gchar* png = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  const auto made = call(*app, "builtin:image|from_bytes", "{}",
                         std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(png), size));
  g_free(png);
  if (!made.ok) {
    state.SkipWithError("the image was not made");
    return;
  }
  constexpr std::size_t kPart = 2u << 20;
  std::size_t length = 0, parts = 0;
  for (auto _ : state) {
    auto channel = std::make_shared<Resolver::Channel>();
    channel->command = "builtin:image|rgba";
    channel->answer_limit = call_limits(*app, channel->command).answer_bytes;
    channel->send = [&](bool, std::string) { state.SkipWithError("refused"); };
    channel->send_written = [&](std::size_t total, AnswerWriter writer) {
      std::string part;
      part.reserve(kPart + 16);
      length = total;
      parts = 0;
      for (std::size_t sent = 0; sent < total; sent += part.size(), ++parts) {
        part.clear();
        writer(part, std::min(kPart, total - sent));
      }
    };
    dispatch_call(*app, channel->command, "main", "kurlo://pos.localhost/", false, R"({"rid":1})", {},
                  Resolver(channel));
  }
  state.SetComplexityN(static_cast<std::int64_t>(side) * side);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
  state.counters["answer_MiB"] = static_cast<double>(length) / (1 << 20);
  state.counters["parts"] = static_cast<double>(parts);
}

// Values per call: 64 Ki to a million, about what the 4 MiB of the larger rows hold.
#define VALUES(bm)                                                     \
  BENCHMARK(bm)                                                        \
      ->ArgsProduct({{1 << 16, 1 << 17, 1 << 18, 1 << 19, 1'000'000}}) \
      ->Complexity(benchmark::oN)                                      \
      ->Unit(benchmark::kMillisecond)
// Path segments: 16 Ki to what the default 1 MiB holds.
#define SEGMENTS(bm)                                                 \
  BENCHMARK(bm)                                                      \
      ->ArgsProduct({{1 << 14, 1 << 15, 1 << 16, 1 << 17, 250'000}}) \
      ->Complexity(benchmark::oN)                                    \
      ->Unit(benchmark::kMillisecond)

VALUES(BM_ParseStrings);
VALUES(BM_ParseNumbers);
BENCHMARK(BM_ParseMembers)
    ->RangeMultiplier(2)
    ->Range(1 << 15, 1 << 19)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
VALUES(BM_ParseLongString);
SEGMENTS(BM_PathResolve);
SEGMENTS(BM_PathJoin);
SEGMENTS(BM_PathNormalize);
SEGMENTS(BM_PathDirname);
BENCHMARK(BM_ImageRgba)
    ->RangeMultiplier(2)
    ->Range(512, 4096)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
