// The printer as a CUPS document job whose pages are the media size, each page's bitmap placed 1:1
// (one bitmap pixel per device dot) at the top-left corner of the printable area: PWG raster where
// the queue takes it, else one PDF.
#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <format>
#include <memory>
#include <string>

#include "printer/cups.hpp"
#include "printer/document/pages.hpp"
#include "printer/document/pwg_raster.hpp"

namespace kurlo::printer {
namespace {

constexpr double kHundredthMmPerInch = 2540.0;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;

// Dots per inch across and down, from the printer's default resolution or else its first one.
std::pair<int, int> printer_resolution(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  ipp_attribute_t* attr = cupsFindDestDefault(http, dest, info, "printer-resolution");
  if (!attr || ippGetValueTag(attr) != IPP_TAG_RESOLUTION)
    attr = cupsFindDestSupported(http, dest, info, "printer-resolution");
  if (!attr || ippGetValueTag(attr) != IPP_TAG_RESOLUTION || ippGetCount(attr) < 1) return {0, 0};
  ipp_res_t units = IPP_RES_PER_INCH;
  int y = 0;
  int x = ippGetResolution(attr, 0, &y, &units);
  if (units == IPP_RES_PER_CM) {
    x = static_cast<int>(x * 2.54);
    y = static_cast<int>(y * 2.54);
  }
  return {x, y};
}

// An empty document: a catalogue whose page tree has no pages.
std::string empty_pdf() {
  std::string pdf = "%PDF-1.4\n";
  const std::size_t catalog = pdf.size();
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  const std::size_t pages = pdf.size();
  pdf += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
  const std::size_t xref = pdf.size();
  pdf += std::format("xref\n0 3\n0000000000 65535 f \n{:010} 00000 n \n{:010} 00000 n \n", catalog, pages);
  pdf += std::format("trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  return pdf;
}

class CupsDocumentDevice final : public PrintDevice {
 public:
  CupsDocumentDevice(cups::HttpPtr http, cups::DestPtr dest)
      : http_(std::move(http)), dest_(std::move(dest)) {
    info_.reset(cupsCopyDestInfo(http_.get(), dest_.get()));
    if (!info_) return;
    if (!cupsGetDestMediaDefault(http_.get(), dest_.get(), info_.get(), CUPS_MEDIA_FLAGS_DEFAULT, &media_))
      return;
    std::tie(xdpi_, ydpi_) = printer_resolution(http_.get(), dest_.get(), info_.get());
    if (xdpi_ <= 0 || ydpi_ <= 0) return;
    const long printable_w = long(media_.width) - media_.left - media_.right;
    const long printable_l = long(media_.length) - media_.top - media_.bottom;
    horz_ = static_cast<int>(printable_w * xdpi_ / 2540);
    vert_ = static_cast<int>(printable_l * ydpi_ / 2540);
  }

  ~CupsDocumentDevice() override {
    cupsFreeOptions(option_count_, options_);
    // A job whose document never started carries nothing; it is withdrawn rather than left waiting.
    if (job_id_ > 0 && !document_started_) cupsCancelDestJob(http_.get(), dest_.get(), job_id_);
  }

  std::pair<int, int> printable_area() override { return {horz_, vert_}; }

  bool start_document(const std::string& name) override {
    cups_option_t* options = nullptr;
    option_count_ = cupsAddOption(CUPS_MEDIA, media_.media, 0, &options);
    options_ = options;
    name_ = name;
    ipp_status_t created = cupsCreateDestJob(http_.get(), dest_.get(), info_.get(), &job_id_, name.c_str(),
                                             option_count_, options_);
    return created == IPP_STATUS_OK && job_id_ > 0;
  }

  bool start_page() override {
    if (write_failed_) return false;
    if (format_ == Format::kNone) {
      // Pages go as raster when the queue takes it: no compression worth the name, and the printer
      // gets each dot as drawn.
      const bool raster = cupsCheckDestSupported(http_.get(), dest_.get(), info_.get(), "document-format",
                                                 "image/pwg-raster");
      if (!start_stream(raster ? "image/pwg-raster" : CUPS_FORMAT_PDF)) return false;
      format_ = raster ? Format::kRaster : Format::kPdf;
    }
    if (format_ == Format::kRaster && !raster_.is_open())
      return raster_.open(media_, xdpi_, ydpi_, [this](const unsigned char* data, std::size_t size) {
        return write(this, data, unsigned(size)) == CAIRO_STATUS_SUCCESS;
      });
    if (format_ == Format::kRaster) return true;
    if (!surface_) {
      const double width_pt = media_.width / kHundredthMmPerInch * 72.0;
      const double length_pt = media_.length / kHundredthMmPerInch * 72.0;
      surface_.reset(
          cairo_pdf_surface_create_for_stream(&CupsDocumentDevice::write, this, width_pt, length_pt));
    }
    return cairo_surface_status(surface_.get()) == CAIRO_STATUS_SUCCESS;
  }

  bool draw(const DeviceBitmap& bitmap) override {
    const bool ok = format_ == Format::kRaster ? raster_.write_page(bitmap) : draw_pdf(bitmap);
    return ok && !write_failed_;
  }

  void end_page() override {}

  bool end_document() override {
    if (job_id_ <= 0) return false;
    if (format_ == Format::kNone) {
      // No page: the printer gets an empty document.
      if (!start_stream(CUPS_FORMAT_PDF)) return false;
      format_ = Format::kPdf;
      const std::string pdf = empty_pdf();
      write(this, reinterpret_cast<const unsigned char*>(pdf.data()), static_cast<unsigned>(pdf.size()));
    }
    raster_.close();
    if (surface_) {
      cairo_surface_finish(surface_.get());
      surface_.reset();
    }
    const ipp_status_t finished = cupsFinishDestDocument(http_.get(), dest_.get(), info_.get());
    return !write_failed_ && finished <= IPP_STATUS_OK_EVENTS_COMPLETE;
  }

 private:
  enum class Format { kNone, kRaster, kPdf };

  bool start_stream(const char* format) {
    http_status_t started =
        cupsStartDestDocument(http_.get(), dest_.get(), info_.get(), job_id_, name_.c_str(), format,
                              option_count_, options_, /*last_document=*/1);
    if (started != HTTP_STATUS_CONTINUE) return false;
    document_started_ = true;
    return true;
  }

  bool draw_pdf(const DeviceBitmap& bitmap) {
    // The pixels go into an image that cairo owns, so the page never refers to the rasteriser's
    // memory; one image serves every page of the same size. The alpha byte is ignored.
    if (!image_ || cairo_image_surface_get_width(image_.get()) != bitmap.width ||
        cairo_image_surface_get_height(image_.get()) != bitmap.height)
      image_.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, bitmap.width, bitmap.height));
    if (cairo_surface_status(image_.get()) != CAIRO_STATUS_SUCCESS) return false;
    cairo_surface_flush(image_.get());
    unsigned char* copy = cairo_image_surface_get_data(image_.get());
    const int copy_stride = cairo_image_surface_get_stride(image_.get());
    const std::size_t row = std::size_t(bitmap.width) * 4;
    for (int y = 0; y < bitmap.height; ++y)
      std::memcpy(copy + std::size_t(y) * copy_stride, bitmap.pixels + std::size_t(y) * bitmap.stride, row);
    cairo_surface_mark_dirty(image_.get());
    CairoPtr cr(cairo_create(surface_.get()));
    cairo_translate(cr.get(), media_.left / kHundredthMmPerInch * 72.0,
                    media_.top / kHundredthMmPerInch * 72.0);
    cairo_scale(cr.get(), 72.0 / xdpi_, 72.0 / ydpi_);
    cairo_set_source_surface(cr.get(), image_.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr.get(), 0, 0, bitmap.width, bitmap.height);
    cairo_fill(cr.get());
    // The page goes to the spooler now, so a failed write is this page's failure.
    cairo_show_page(cr.get());
    return cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS &&
           cairo_surface_status(surface_.get()) == CAIRO_STATUS_SUCCESS;
  }

  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<CupsDocumentDevice*>(closure);
    if (self->write_failed_) return CAIRO_STATUS_WRITE_ERROR;
    if (cupsWriteRequestData(self->http_.get(), reinterpret_cast<const char*>(data), length) !=
        HTTP_STATUS_CONTINUE) {
      self->write_failed_ = true;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  cups::HttpPtr http_;
  cups::DestPtr dest_;
  cups::DestInfoPtr info_;
  cups_size_t media_{};
  int xdpi_ = 0, ydpi_ = 0;
  int horz_ = 0, vert_ = 0;
  int job_id_ = 0;
  bool document_started_ = false;
  bool write_failed_ = false;
  std::string name_;
  int option_count_ = 0;
  cups_option_t* options_ = nullptr;
  Format format_ = Format::kNone;
  PwgRasterWriter raster_;
  SurfacePtr surface_;
  SurfacePtr image_;
};

}  // namespace

std::unique_ptr<PrintDevice> open_system_printer(const std::string& printer) {
  // The name travels as a C string: one with a NUL inside would name another printer.
  if (printer.empty() || printer.find('\0') != std::string::npos) return nullptr;
  cups::HttpPtr http = cups::connect_scheduler();
  if (!http) return nullptr;
  cups::DestPtr dest = cups::find_queue(http.get(), printer);
  if (!dest) return nullptr;
  return std::make_unique<CupsDocumentDevice>(std::move(http), std::move(dest));
}

}  // namespace kurlo::printer
