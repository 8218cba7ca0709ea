/*
 * Writes pages as PWG raster through the CUPS raster API. open builds a page header from the media
 * size and resolution, converts the margins to dots and opens a raster stream; every byte of that
 * stream goes through the static write callback to the sink. write_page writes the header and then
 * every row of the sheet, copying the bitmap in after the margins. open first closes any stream
 * already open, so one writer can be reused.
 */
#include "printer/document/pwg_raster.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kurlo::printer {

bool PwgRasterWriter::open(const cups_size_t& media, int xdpi, int ydpi, Sink sink) {
  close();
  // Finds the known media for that width and length in hundredths of millimetres; null when none
  // matches.
  pwg_media_t* size = pwgMediaForSize(media.width, media.length);
  if (!size || xdpi <= 0 || ydpi <= 0 ||
      !cupsRasterInitPWGHeader(&header_, size, "srgb_8", xdpi, ydpi, "one-sided", nullptr))
    return false;
  // The sink is set before the stream opens, since every write goes through it.
  sink_ = std::move(sink);
  raster_ = cupsRasterOpenIO(&PwgRasterWriter::write, this, CUPS_RASTER_WRITE_PWG);
  // 2540 hundredths of a millimetre make an inch. Example: a left margin of 318 at 600 dpi gives
  // 318 × 600 / 2540 = 75 dots.
  left_ = long(media.left) * xdpi / 2540;
  top_ = long(media.top) * ydpi / 2540;
  // One row buffer serves every row of every page.
  row_.assign(header_.cupsBytesPerLine, 0xFF);
  return raster_ != nullptr;
}

bool PwgRasterWriter::write_page(const DeviceBitmap& bitmap) {
  if (!raster_ || !cupsRasterWriteHeader2(raster_, &header_)) return false;
  const long sheet_width = long(header_.cupsWidth), sheet_height = long(header_.cupsHeight);
  // Clamps so the bitmap never runs past the sheet. Example: a sheet 5100 wide with a left margin
  // of 75 and a bitmap of 5000 gives min(5025, 5000) = 5000 columns.
  const long columns = std::clamp(sheet_width - left_, 0L, long(bitmap.width));
  const long rows = std::clamp(sheet_height - top_, 0L, long(bitmap.height));
  // A previous page may have left ink in the shared row.
  std::fill(row_.begin(), row_.end(), 0xFF);
  bool row_white = true;
  unsigned char* row = row_.data();
  const std::size_t source_bytes = std::size_t(columns) * 4;
  // The blank buffer only grows; only its first `source_bytes` are compared.
  if (white_source_.size() < source_bytes) white_source_.assign(source_bytes, 0xFF);
  // Every row of the sheet is written, margins included, since the header promises cupsHeight
  // rows.
  for (long y = 0; y < sheet_height; ++y) {
    const bool inked = y >= top_ && y < top_ + rows;
    const std::uint8_t* src =
        inked ? bitmap.pixels + std::size_t(y - top_) * std::size_t(bitmap.stride) : nullptr;
    // Most rows of a document are blank paper: they need no conversion.
    if (!inked || std::memcmp(src, white_source_.data(), source_bytes) == 0) {
      // The row is made white again only when the last row carried ink.
      if (!row_white) std::fill(row_.begin(), row_.end(), 0xFF);
      row_white = true;
    } else {
      // Blue, green, red, alpha to red, green, blue; the margins stay white.
      unsigned char* dst = row + left_ * 3;
      for (long x = 0; x < columns; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
      row_white = false;
    }
    // A row that is not written in full ends the page with failure.
    if (cupsRasterWritePixels(raster_, row, header_.cupsBytesPerLine) != header_.cupsBytesPerLine)
      return false;
  }
  return true;
}

void PwgRasterWriter::close() {
  if (raster_) cupsRasterClose(raster_);
  raster_ = nullptr;
}

// Returning -1 when the sink refuses makes CUPS stop the stream.
ssize_t PwgRasterWriter::write(void* closure, unsigned char* data, std::size_t length) {
  auto* self = static_cast<PwgRasterWriter*>(closure);
  return self->sink_(data, length) ? ssize_t(length) : -1;
}

}  // namespace kurlo::printer
