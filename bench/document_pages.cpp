// Pages per second and peak memory of document printing: a 20-page Letter document rasterised at
// 300 dpi (2550 x 3300 dots) by the rasteriser beside the shell. The device copies each page
// bitmap, as the spooler device does, and drops it.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>

#include <cstring>
#include <format>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "printer/document/pages.hpp"

namespace {

using kurlo::printer::DeviceBitmap;
using kurlo::printer::PrintDevice;

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::vector<std::uint8_t>*>(closure)->insert(
      static_cast<std::vector<std::uint8_t>*>(closure)->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// An invoice-like document: text lines, rules and a shaded box on every page.
std::vector<std::uint8_t> twenty_pages() {
  std::vector<std::uint8_t> pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &pdf, 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (int page = 0; page < 20; ++page) {
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.95);
    cairo_rectangle(cr, 36, 36, 540, 80);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    for (int line = 0; line < 50; ++line) {
      const std::string text =
          std::format("Línea {:02} de la página {:02}  ·  Artículo de prueba  ·  $ {:>8}.00", line + 1,
                      page + 1, (line + 1) * 137);
      cairo_move_to(cr, 48, 140 + line * 12.5);
      cairo_show_text(cr, text.c_str());
      cairo_move_to(cr, 48, 142 + line * 12.5);
      cairo_line_to(cr, 564, 142 + line * 12.5);
      cairo_set_line_width(cr, 0.3);
      cairo_stroke(cr);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pdf;
}

class CopyingDevice : public PrintDevice {
 public:
  explicit CopyingDevice(int* pages) : pages_(pages) {}
  std::pair<int, int> printable_area() override { return {2550, 3300}; }
  bool start_document(const std::string&) override { return true; }
  bool start_page() override { return true; }
  bool draw(const DeviceBitmap& b) override {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[std::size_t(b.stride) * b.height]);
    std::memcpy(copy.get(), b.pixels, std::size_t(b.stride) * b.height);
    benchmark::DoNotOptimize(copy.get());
    ++*pages_;
    return true;
  }
  void end_page() override {}
  bool end_document() override { return true; }

 private:
  int* pages_;
};

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void BM_PrintTwentyPagesAt300Dpi(benchmark::State& state) {
  const auto pdf = twenty_pages();
  kurlo::printer::DocumentJob job{"Banco", pdf, "Banco", 1};
  int pages = 0;
  for (auto _ : state) {
    auto r = kurlo::printer::print_pdf_pages(
        KURLO_BINARY_DIR, job, [&](const std::string&) { return std::make_unique<CopyingDevice>(&pages); });
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  state.counters["pages_per_second"] = benchmark::Counter(pages, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = double(peak_rss_kib()) / 1024.0;
  state.counters["page_bitmap_MiB"] = 2550.0 * 3300.0 * 4.0 / (1024.0 * 1024.0);
}
BENCHMARK(BM_PrintTwentyPagesAt300Dpi)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
