// Page printing: each page rasterised at the printer's resolution and put 1:1 on a device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/record.hpp"
#include "printer/document/document.hpp"
#include "printer/document/raster_protocol.hpp"

namespace kurlo::printer {

// One rendered page: 4 bytes a pixel (blue, green, red, alpha), rows from the top.
struct DeviceBitmap {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// A printer opened for one document. Destroying it releases the printer.
class PrintDevice {
 public:
  virtual ~PrintDevice() = default;
  // Width and height of the printable area in device pixels.
  virtual std::pair<int, int> printable_area() = 0;
  virtual bool start_document(const std::string& name) = 0;
  virtual bool start_page() = 0;
  // Puts the bitmap 1:1 at the top-left corner of the printable area.
  virtual bool draw(const DeviceBitmap& bitmap) = 0;
  virtual void end_page() = 0;
  virtual bool end_document() = 0;
};

// Null when no printer has that name.
using DeviceOpener = std::function<std::unique_ptr<PrintDevice>(const std::string& printer)>;

// A CUPS document job on the named queue.
std::unique_ptr<PrintDevice> open_system_printer(const std::string& printer);

// Size in device pixels of a page of `width` x `height` points fitted into the printable area.
std::pair<std::int32_t, std::int32_t> fit_page(float width, float height, std::int32_t horz,
                                               std::int32_t vert);

Status print_pdf_pages(const std::filesystem::path& app_folder, const DocumentJob& job);
// Pages are drawn by the rasterising helper in `app_folder`, within `budget`.
Status print_pdf_pages(const std::filesystem::path& app_folder, const DocumentJob& job,
                       const DeviceOpener& open, const raster::Budget& budget = raster::kDefaultBudget);

}  // namespace kurlo::printer
