// Document printing against pdftoppm, side by side on the same 20-page Letter document at 300 dpi
// (2550 x 3300 dots): pages per second and peak resident memory of the shell's page path (the
// rasterising helper drawing each page, the shell encoding it as the PWG raster a CUPS queue
// receives) and of `pdftoppm -r 300` on the same file, then their ratios.
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "printer/document/pages.hpp"
#include "printer/document/pwg_raster.hpp"

namespace {

namespace fs = std::filesystem;
using kurlo::printer::DeviceBitmap;
using kurlo::printer::PrintDevice;

constexpr int kPages = 20;
constexpr int kDpi = 300;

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
  for (int page = 0; page < kPages; ++page) {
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

// The CUPS device's page encoding onto a Letter sheet at 300 dpi, edge to edge, into a byte count.
class RasterDevice : public PrintDevice {
 public:
  RasterDevice(int* pages, std::size_t* bytes) : pages_(pages), bytes_(bytes) {}
  std::pair<int, int> printable_area() override { return {2550, 3300}; }
  bool start_document(const std::string&) override {
    cups_size_t letter{};
    letter.width = 21590;
    letter.length = 27940;
    return writer_.open(letter, kDpi, kDpi, [this](const unsigned char*, std::size_t size) {
      *bytes_ += size;
      return true;
    });
  }
  bool start_page() override { return true; }
  bool draw(const DeviceBitmap& b) override {
    ++*pages_;
    return writer_.write_page(b);
  }
  void end_page() override {}
  bool end_document() override {
    writer_.close();
    return true;
  }

 private:
  kurlo::printer::PwgRasterWriter writer_;
  int* pages_;
  std::size_t* bytes_;
};

long self_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

struct Figures {
  double pages_per_second = 0;
  double peak_mib = 0;
};
Figures g_shell, g_pdftoppm;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path document_file() {
  static const fs::path file = [] {
    const fs::path f = fs::temp_directory_path() / std::format("kurlo-bench-{}.pdf", getpid());
    const auto pdf = twenty_pages();
    std::ofstream(f, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdf.data()), std::streamsize(pdf.size()));
    return f;
  }();
  return file;
}

void BM_ShellPagePath(benchmark::State& state) {
  const fs::path file = document_file();
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> pdf{std::istreambuf_iterator<char>(in), {}};
  kurlo::printer::DocumentJob job{"Banco", pdf, "Banco", 1};
  const long rss_before = self_kib("VmRSS:");
  int pages = 0;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = kurlo::printer::print_pdf_pages(KURLO_BINARY_DIR, job, [&](const std::string&) {
      return std::make_unique<RasterDevice>(&pages, &bytes);
    });
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
  }
  // The helper's peak (no other child has ended yet) and the shell's growth; the page memory they
  // share is counted once.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const double helper_mib = double(children.ru_maxrss) / 1024.0;
  const double shell_mib = double(self_kib("VmHWM:") - rss_before) / 1024.0;
  const double page_mib = 2550.0 * 3300.0 * 4.0 / (1024.0 * 1024.0);
  g_shell.peak_mib = helper_mib + shell_mib - page_mib;
  g_shell.pages_per_second = pages / seconds_since(start);
  state.counters["pages_per_second"] = g_shell.pages_per_second;
  state.counters["helper_peak_MiB"] = helper_mib;
  state.counters["shell_growth_MiB"] = shell_mib;
  state.counters["peak_MiB"] = g_shell.peak_mib;
  state.counters["raster_MiB_per_page"] = double(bytes) / pages / (1024.0 * 1024.0);
}

void BM_Pdftoppm(benchmark::State& state) {
  const fs::path file = document_file();
  // Its page images go to memory where the system has it, so no disk write is timed.
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path out = base / std::format("kurlo-bench-ppm-{}", getpid());
  fs::create_directories(out);
  long peak_kib = 0;
  int pages = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      const std::string dpi = std::to_string(kDpi);
      const std::string prefix = (out / "page").string();
      execl("/usr/bin/pdftoppm", "pdftoppm", "-r", dpi.c_str(), file.c_str(), prefix.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pdftoppm failed");
      return;
    }
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
    pages += kPages;
  }
  g_pdftoppm.pages_per_second = pages / seconds_since(start);
  fs::remove_all(out);
  g_pdftoppm.peak_mib = double(peak_kib) / 1024.0;
  state.counters["pages_per_second"] = g_pdftoppm.pages_per_second;
  state.counters["peak_MiB"] = g_pdftoppm.peak_mib;
}

// The shell's path runs first, so its helper is the only child whose peak RUSAGE_CHILDREN holds.
BENCHMARK(BM_ShellPagePath)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Pdftoppm)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove(document_file(), ec);
  if (g_shell.pages_per_second > 0 && g_pdftoppm.pages_per_second > 0) {
    std::printf("\n%-28s %12s %12s\n", "20 Letter pages at 300 dpi", "pages/s", "peak MiB");
    std::printf("%-28s %12.1f %12.1f\n", "shell page path", g_shell.pages_per_second, g_shell.peak_mib);
    std::printf("%-28s %12.1f %12.1f\n", "pdftoppm -r 300", g_pdftoppm.pages_per_second, g_pdftoppm.peak_mib);
    std::printf("%-28s %11.2fx %11.2fx\n", "shell / pdftoppm",
                g_shell.pages_per_second / g_pdftoppm.pages_per_second,
                g_shell.peak_mib / g_pdftoppm.peak_mib);
  }
  benchmark::Shutdown();
  return 0;
}
