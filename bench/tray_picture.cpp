// A tray icon's picture made from the largest pictures a page may hold, against GdkPixbuf's bilinear
// scaling and PNG writer (what the shell used before) on the same pixels: milliseconds of the main
// thread per picture, side by side (their ratio is the figure). A picture of noise (every sample differs, nothing
// compresses) and one of a single colour, at 2800 × 2800 and 4096 × 4096.
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>

#include "shell/builtins/tray_picture.hpp"

namespace {

using kurlo::shell::builtins::tray_picture_png;
using kurlo::shell::builtins::tray_picture_size;

struct Unref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

Pixbuf source(int side, bool noise) {
  Pixbuf p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side));
  if (!noise) {
    gdk_pixbuf_fill(p.get(), 0x1e1ec8ff);
    return p;
  }
  guchar* px = gdk_pixbuf_get_pixels(p.get());
  std::uint32_t seed = 1;
  const std::size_t n = std::size_t(gdk_pixbuf_get_rowstride(p.get())) * side;
  for (std::size_t i = 0; i < n; ++i) px[i] = static_cast<guchar>((seed = seed * 1664525u + 1013904223u) >> 24);
  return p;
}

void BM_TrayPicture(benchmark::State& state) {
  const Pixbuf p = source(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(tray_picture_png(p.get()));
}

// The reference: scaled with GdkPixbuf's bilinear filter and written with its PNG writer.
void BM_GdkPixbufReference(benchmark::State& state) {
  const Pixbuf p = source(static_cast<int>(state.range(0)), state.range(1) != 0);
  const auto [w, h] = tray_picture_size(gdk_pixbuf_get_width(p.get()), gdk_pixbuf_get_height(p.get()));
  for (auto _ : state) {
    Pixbuf fitted(gdk_pixbuf_scale_simple(p.get(), w, h, GDK_INTERP_BILINEAR));
    gchar* data = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(fitted.get(), &data, &size, "png", nullptr, nullptr);
    g_free(data);
  }
}

// {side, noise}
void sizes(benchmark::internal::Benchmark* b) {
  for (int side : {2800, 4096})
    for (int noise : {1, 0}) b->Args({side, noise});
}

BENCHMARK(BM_TrayPicture)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GdkPixbufReference)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
