#include "printer/document/pages.hpp"

#include <cmath>
#include <format>
#include <limits>
#include <memory>

#include "printer/document/messages.hpp"
#include "printer/document/pdfium.hpp"

namespace kurlo::printer {
namespace {

namespace msg = document::msg;

std::int32_t saturate_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// The form-fill record the rasteriser reads: its version and callbacks, none of which we provide.
struct FormFillInfo {
  int version = 1;
  void* callbacks[64] = {};
};

}  // namespace

std::pair<std::int32_t, std::int32_t> fit_page(float width, float height, std::int32_t horz,
                                               std::int32_t vert) {
  const float by_width = static_cast<float>(horz) / width;
  const float by_height = static_cast<float>(vert) / height;
  const float scale = std::isnan(by_width)    ? by_height
                      : std::isnan(by_height) ? by_width
                                              : std::min(by_width, by_height);
  return {saturate_to_i32(width * scale), saturate_to_i32(height * scale)};
}

Status print_pdf_pages(const std::filesystem::path& app_folder, const DocumentJob& job) {
  return print_pdf_pages(app_folder, job, open_system_printer);
}

Status print_pdf_pages(const std::filesystem::path& app_folder, const DocumentJob& job,
                       const DeviceOpener& open) {
  const auto& bound = pdfium::pdfium_load_result(app_folder);
  if (!bound) return fail(msg::rasteriser_missing(bound.error()));
  const pdfium::Api& api = *bound;

  if (job.pdf.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return fail(msg::open_failed("FileError: el documento es demasiado grande"));
  auto close_document = [&api](pdfium::Document d) { api.close_document(d); };
  std::unique_ptr<std::remove_pointer_t<pdfium::Document>, decltype(close_document)> doc(
      api.load_mem_document(job.pdf.data(), static_cast<int>(job.pdf.size()), nullptr), close_document);
  if (!doc) return fail(msg::open_failed(pdfium::last_error_text(api)));

  FormFillInfo form_info;
  auto exit_form = [&api](pdfium::FormHandle f) { api.exit_form_fill_environment(f); };
  std::unique_ptr<std::remove_pointer_t<pdfium::FormHandle>, decltype(exit_form)> form(nullptr, exit_form);
  if (api.get_form_type(doc.get()) != 0) form.reset(api.init_form_fill_environment(doc.get(), &form_info));

  std::unique_ptr<PrintDevice> device = open(job.printer_name);
  if (!device) return fail(msg::printer_not_found(job.printer_name));
  const auto [horz, vert] = device->printable_area();
  if (horz <= 0 || vert <= 0) return fail(msg::no_printable_area(job.printer_name));
  if (!device->start_document(job.document_name)) return fail(msg::document_refused(job.printer_name));

  auto close_page = [&api](pdfium::Page p) { api.close_page(p); };
  auto destroy_bitmap = [&api](pdfium::Bitmap b) { api.bitmap_destroy(b); };
  using PagePtr = std::unique_ptr<std::remove_pointer_t<pdfium::Page>, decltype(close_page)>;
  using BitmapPtr = std::unique_ptr<std::remove_pointer_t<pdfium::Bitmap>, decltype(destroy_bitmap)>;

  const int page_count = api.get_page_count(doc.get());
  for (std::uint16_t copy = 0; copy < job.copies; ++copy) {
    for (int index = 0; index < page_count; ++index) {
      PagePtr page(api.load_page(doc.get(), index), close_page);
      if (!page) break;  // the rest of this copy cannot be read

      const auto [width, height] =
          fit_page(api.get_page_width_f(page.get()), api.get_page_height_f(page.get()), horz, vert);
      BitmapPtr bitmap(api.bitmap_create_ex(width, height, pdfium::kFormatBGRA, nullptr, 0), destroy_bitmap);
      if (!bitmap) {
        page.reset();
        device->end_document();
        return fail(msg::render_failed(
            std::format("BitmapCreationError: no se pudo crear un mapa de bits de {} × {}", width, height)));
      }
      api.bitmap_fill_rect(bitmap.get(), 0, 0, width, height, 0xFFFFFFFF);
      const int flags = pdfium::kFlagAnnot | pdfium::kFlagPrinting;
      api.render_page_bitmap(bitmap.get(), page.get(), 0, 0, width, height, 0, flags);
      if (form) api.ffl_draw(form.get(), bitmap.get(), page.get(), 0, 0, width, height, 0, flags);

      const auto* pixels = static_cast<const std::uint8_t*>(api.bitmap_get_buffer(bitmap.get()));
      const int bitmap_width = api.bitmap_get_width(bitmap.get());
      const int bitmap_height = api.bitmap_get_height(bitmap.get());
      const int stride = api.bitmap_get_stride(bitmap.get());
      if (!pixels || bitmap_width <= 0 || bitmap_height <= 0 || stride < bitmap_width * 4) {
        bitmap.reset();
        page.reset();
        device->end_document();
        return fail(msg::render_failed("BitmapBufferError: el mapa de bits no tiene píxeles"));
      }

      if (!device->start_page()) {
        bitmap.reset();
        page.reset();
        device->end_document();
        return fail(std::string(msg::kPageRefused));
      }
      const bool drawn = device->draw({pixels, bitmap_width, bitmap_height, stride});
      device->end_page();
      if (!drawn) {
        bitmap.reset();
        page.reset();
        device->end_document();
        return fail(std::string(msg::kPageNotSent));
      }
    }
  }
  // Unlike a page failure, a spooler that refuses the finished document means nothing prints.
  if (!device->end_document()) return fail(msg::document_refused(job.printer_name));
  return {};
}

}  // namespace kurlo::printer
