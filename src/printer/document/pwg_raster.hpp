// Pages as PWG raster (8-bit sRGB, run-length encoded): the sheet dot for dot, each page's bitmap
// at the top-left corner of the printable area and white around it.
#pragma once

#include <cups/cups.h>
#include <cups/raster.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "printer/document/pages.hpp"

namespace kurlo::printer {

class PwgRasterWriter {
 public:
  // Takes the bytes of the stream; false stops it.
  using Sink = std::function<bool(const unsigned char* data, std::size_t size)>;

  PwgRasterWriter() = default;
  PwgRasterWriter(const PwgRasterWriter&) = delete;
  PwgRasterWriter& operator=(const PwgRasterWriter&) = delete;
  ~PwgRasterWriter() { close(); }

  // `media` in hundredths of millimetres, margins included; resolution in dots per inch.
  bool open(const cups_size_t& media, int xdpi, int ydpi, Sink sink);
  bool write_page(const DeviceBitmap& bitmap);
  void close();
  bool is_open() const { return raster_ != nullptr; }

 private:
  static ssize_t write(void* closure, unsigned char* data, std::size_t length);

  Sink sink_;
  cups_raster_t* raster_ = nullptr;
  cups_page_header2_t header_{};
  long left_ = 0, top_ = 0;
  std::vector<unsigned char> row_;
  std::vector<unsigned char> white_source_;  // a blank row of the bitmap, to compare with
};

}  // namespace kurlo::printer
