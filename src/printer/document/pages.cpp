/*
 * Prints a PDF job page by page through a rasterising helper process. The helper is started over
 * the document bytes and opens the document, and only then is the named printer opened. For each
 * copy, every page is loaded, scaled to fit the printable area, rendered and drawn. A process-wide
 * record keeps whether the rasteriser library could be loaded, so once that fails for good, later
 * jobs fail at once with the same text. Once a document has started on the device, any failure
 * ends it before returning.
 */
#include "printer/document/pages.hpp"

#include <cmath>
#include <format>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "printer/document/messages.hpp"
#include "printer/document/raster_client.hpp"

namespace kurlo::printer {
namespace {

namespace msg = document::msg;

// NaN becomes 0, and values outside the int32 range clamp to its ends. The bound 2147483648.0f is
// 2^31 exactly, and float(INT32_MAX) also rounds to 2^31, which is why `>=` is used. Infinity from
// a page of zero size gives the maximum.
std::int32_t saturate_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The process-wide outcome of the first load of the rasteriser: empty until a helper has answered
// whether it could load it, then final, failure included.
struct LoadResult {
  // Guards both fields; `decided` makes the first answer final.
  std::mutex mutex;
  bool decided = false;
  // Empty with `decided` true means the library loaded; empty with `decided` false means no helper
  // has answered yet.
  std::optional<std::string> failure;
};
LoadResult g_load_result;

// Returns a copy under the lock; it is empty both before a decision and after a successful load.
std::optional<std::string> load_failure() {
  std::lock_guard lock(g_load_result.mutex);
  return g_load_result.failure;
}

// Only the first call counts; a later call that disagrees is ignored.
void decide_load(std::optional<std::string> failure) {
  std::lock_guard lock(g_load_result.mutex);
  if (g_load_result.decided) return;
  g_load_result.decided = true;
  g_load_result.failure = std::move(failure);
}

}  // namespace

// Keeps the aspect ratio with the smaller of the two scales. Example: a 612 × 792 point page in a
// 4800 × 6400 area gives 7.843 by width and 8.081 by height; 7.843 wins, so the result is 4800 ×
// 6211, truncated from 6211.76.
std::pair<std::int32_t, std::int32_t> fit_page(float width, float height, std::int32_t horz,
                                               std::int32_t vert) {
  const float by_width = static_cast<float>(horz) / width;
  const float by_height = static_cast<float>(vert) / height;
  // A 0/0 division gives NaN, and the other axis is then used alone. A zero side with a positive
  // area gives infinity, which std::min passes over.
  const float scale = std::isnan(by_width)    ? by_height
                      : std::isnan(by_height) ? by_width
                                              : std::min(by_width, by_height);
  return {saturate_to_i32(width * scale), saturate_to_i32(height * scale)};
}

Status print_pdf_pages(const std::filesystem::path& app_folder, const DocumentJob& job) {
  return print_pdf_pages(app_folder, job, open_system_printer);
}

Status print_pdf_pages(const std::filesystem::path& app_folder, const DocumentJob& job,
                       const DeviceOpener& open, const raster::Budget& budget) {
  // The rasteriser is loaded by the helper process, never by the shell.
  if (auto failure = load_failure()) return fail(msg::rasteriser_missing(*failure));
  // Each job spawns its own helper, which dies when `started` goes out of scope.
  auto started = raster::Helper::start(app_folder, job.pdf, budget);
  if (!started) {
    // Only lasting start errors, such as a missing or unrunnable helper, are recorded. Running out
    // of processes or memory leaves the question open for the next job.
    if (started.error().not_loaded) decide_load(started.error().text);
    return fail(msg::rasteriser_missing(started.error().text));
  }
  raster::Helper& engine = **started;
  auto opened = engine.open();
  // A kNotLoaded reply is lasting and is recorded; other open failures belong to this document
  // alone.
  if (!opened && opened.error().not_loaded) {
    decide_load(opened.error().text);
    return fail(msg::rasteriser_missing(opened.error().text));
  }
  // A helper stopped before it answered leaves the question open.
  if (engine.loaded()) decide_load(std::nullopt);
  if (!opened) return fail(msg::open_failed(opened.error().text));

  // The printer is opened only after the document opened, so a bad document never starts a print
  // job.
  std::unique_ptr<PrintDevice> device = open(job.printer_name);
  if (!device) return fail(msg::printer_not_found(job.printer_name));
  const auto [horz, vert] = device->printable_area();
  // A zero or negative area would make fit_page scale pages to nothing.
  if (horz <= 0 || vert <= 0) return fail(msg::no_printable_area(job.printer_name));
  if (!device->start_document(job.document_name)) return fail(msg::document_refused(job.printer_name));

  // Ends the started document so the device is released. The result of end_document is ignored,
  // because the page failure is the error reported.
  auto end_with = [&](std::string text) -> Status {
    device->end_document();
    return fail(std::move(text));
  };
  // Each copy loads and renders every page again. With zero copies, an empty document is started
  // and ended.
  for (std::uint16_t copy = 0; copy < job.copies; ++copy) {
    for (int index = 0; index < opened->page_count; ++index) {
      auto page = engine.load_page(index);
      if (!page) return end_with(msg::render_failed(page.error().text));
      // A missing page stops only this copy; the next copy starts again at page 0.
      if (!*page) break;  // the rest of this copy cannot be read

      const auto [width, height] = fit_page((*page)->width, (*page)->height, horz, vert);
      auto bitmap = engine.render(width, height);
      if (!bitmap) return end_with(msg::render_failed(bitmap.error().text));
      // A stride under width × 4 would make rows overlap when read.
      if (!bitmap->pixels || bitmap->width <= 0 || bitmap->height <= 0 || bitmap->stride < bitmap->width * 4)
        return end_with(msg::render_failed(msg::engine::kNoPixels));

      if (!device->start_page()) return end_with(std::string(msg::kPageRefused));
      const bool drawn = device->draw(*bitmap);
      // end_page runs even when draw fails, so the page is closed before the document ends.
      device->end_page();
      if (!drawn) return end_with(std::string(msg::kPageNotSent));
    }
  }
  // Unlike a page failure, a spooler that refuses the finished document means nothing prints.
  if (!device->end_document()) return fail(msg::document_refused(job.printer_name));
  return {};
}

}  // namespace kurlo::printer
