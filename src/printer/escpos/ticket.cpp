/*
 * Turns a thermal ticket request into one ESC/POS byte stream and sends it to its target.
 * encode_ticket writes a reset and character-table preamble, an optional drawer pulse and custom
 * line spacing, then each line through encode_line, which gives each line one kind in a fixed
 * order: cut, QR, image, barcode, text. Settings carries the feed count and spacing so cuts inside
 * the ticket feed like the final one. QR, image and barcode lines are dropped whole when their
 * data cannot fit the command's length fields.
 */
#include "printer/escpos/ticket.hpp"

#include <initializer_list>
#include <limits>

#include "printer/escpos/cp858.hpp"
#include "printer/messages.hpp"

namespace kurlo::printer {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void put_feeds(Bytes& out, std::uint64_t n) { out.insert(out.end(), n, 0x0A); }
// lo and hi split a count into the little-endian byte pair the commands expect, e.g. 300 gives
// 0x2C then 0x01.
std::uint8_t lo(std::uint64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(std::uint64_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// feed is the number of line feeds written before each cut; spacing is set only for a line_spacing
// from 1 to 255.
struct Settings {
  std::uint64_t feed;
  std::optional<std::uint8_t> spacing;
};

// Drops back to the default spacing for the feeds so the paper advances the same distance before a
// cut whatever spacing the ticket uses, then puts the custom spacing back for the lines after it.
void cut_line(const Settings& s, Bytes& out) {
  if (s.spacing) put(out, {0x1B, 0x32});
  put_feeds(out, s.feed);
  put(out, {0x1D, 0x56, 0x01});
  if (s.spacing) put(out, {0x1B, 0x33, *s.spacing});
}

// The stored-data count is 16 bits; longer data (beyond any QR symbol's capacity) prints nothing.
void qr_line(std::string_view data, Bytes& out) {
  Bytes d = seven_bit_bytes(data);
  // The store command's length also counts the three bytes 0x31 0x50 0x30 that follow it; 20 data
  // bytes give 23, sent as 0x17 0x00.
  const std::uint64_t count = d.size() + 3;
  if (count > 0xFFFF) return;
  Bytes line;
  line.reserve(d.size() + 40);
  // Centring is switched on here and switched off again after the symbol, so later lines keep left
  // alignment.
  put(line, {0x1B, 0x61, 0x01});
  put(line, {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});
  put(line, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x06});
  put(line, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31});
  put(line, {0x1D, 0x28, 0x6B, lo(count), hi(count), 0x31, 0x50, 0x30});
  line.insert(line.end(), d.begin(), d.end());
  // The data must be stored before this print command, and the settings before the store.
  put(line, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
  put(line, {0x0A, 0x1B, 0x61, 0x00});
  out.insert(out.end(), line.begin(), line.end());
}

// Each byte holds 8 dots of a row, so width must be a multiple of 8; e.g. 384 dots by 100 rows
// needs exactly 4800 bytes. The division check keeps height * row from overflowing.
bool image_is_valid(const RasterImage& img) {
  if (img.width == 0 || img.width % 8 != 0 || img.height == 0) return false;
  const std::uint64_t row = img.width / 8;
  if (img.height > std::numeric_limits<std::uint64_t>::max() / row) return false;
  return img.bits.size() == img.height * row;
}

// Rows go out in bands of 24; a row wider than the 16-bit byte count allows prints nothing.
void raster_line(const RasterImage& img, Bytes& out) {
  if (!image_is_valid(img)) return;
  const std::uint64_t row = img.width / 8;
  if (row > 0xFFFF) return;
  Bytes line;
  line.reserve(img.bits.size() + (img.height / 24 + 1) * 8 + 6);
  put(line, {0x1B, 0x61, 0x01});
  // A 50-row image goes out as bands of 24, 24 and 2 rows, each with its own header giving the row
  // bytes and that band's row count.
  for (std::uint64_t top = 0; top < img.height; top += 24) {
    const std::uint64_t rows = std::min<std::uint64_t>(24, img.height - top);
    put(line, {0x1D, 0x76, 0x30, 0x00, lo(row), hi(row), lo(rows), hi(rows)});
    auto first = img.bits.begin() + static_cast<std::ptrdiff_t>(top * row);
    line.insert(line.end(), first, first + static_cast<std::ptrdiff_t>(rows * row));
  }
  put(line, {0x1B, 0x61, 0x00});
  out.insert(out.end(), line.begin(), line.end());
}

// Only 12 or 13 ASCII digits with format "ean13" take the EAN-13 path; anything else is sent as
// CODE128.
bool is_ean13(const std::optional<std::string>& format, const Bytes& d) {
  if (!format || *format != "ean13" || (d.size() != 12 && d.size() != 13)) return false;
  for (auto b : d)
    if (b < '0' || b > '9') return false;
  return true;
}

// CODE128 counts its data in one byte; data that does not fit prints nothing.
void barcode_line(const PrintLine& l, Bytes& out) {
  Bytes d = seven_bit_bytes(*l.barcode);
  const bool ean = is_ean13(l.barcode_format, d);
  // The CODE128 length byte also counts the two set-selector bytes 0x7B 0x42, so at most 253 data
  // bytes fit; EAN-13 data is 12 or 13 bytes and needs no check.
  if (!ean && d.size() + 2 > 0xFF) return;
  Bytes line;
  line.reserve(d.size() + 24);
  put(line, {0x1B, 0x61, 0x01, 0x1D, 0x68, 0x50, 0x1D, 0x77, 0x02, 0x1D, 0x48, 0x02});
  if (ean)
    put(line, {0x1D, 0x6B, 0x43, lo(d.size())});
  else
    put(line, {0x1D, 0x6B, 0x49, lo(d.size() + 2), 0x7B, 0x42});
  line.insert(line.end(), d.begin(), d.end());
  put(line, {0x0A, 0x1B, 0x61, 0x00});
  out.insert(out.end(), line.begin(), line.end());
}

// Every attribute is set before the text and reset after it, so one line's style never carries
// into the next.
void text_line(const PrintLine& l, Bytes& out) {
  put(out, {0x1B, 0x61, static_cast<std::uint8_t>(l.center ? 0x01 : 0x00)});
  if (l.double_height && l.double_width)
    put(out, {0x1D, 0x21, 0x11});
  else if (l.double_height)
    put(out, {0x1D, 0x21, 0x01});
  else if (l.double_width)
    put(out, {0x1D, 0x21, 0x10});
  if (l.bold) put(out, {0x1B, 0x45, 0x01});
  if (l.reverse) put(out, {0x1D, 0x42, 0x01});
  append_cp858(l.text, out);
  put(out, {0x0A});
  // Reverse is only switched off after the line feed, so the whole printed line is drawn reversed.
  if (l.reverse) put(out, {0x1D, 0x42, 0x00});
  put(out, {0x1B, 0x45, 0x00, 0x1D, 0x21, 0x00, 0x1B, 0x61, 0x00});
}

// A line with several fields set prints only the first in this order; an empty qr or barcode falls
// through to the next kind, but an over-long QR or barcode or an invalid image prints nothing and
// does not fall back to text.
void encode_line(const PrintLine& l, const Settings& s, Bytes& out) {
  if (l.cut) return cut_line(s, out);
  if (l.qr && !l.qr->empty()) return qr_line(*l.qr, out);
  if (l.image) return raster_line(*l.image, out);
  if (l.barcode && !l.barcode->empty()) return barcode_line(l, out);
  text_line(l, out);
}

}  // namespace

Status read_value(const Json& j, RasterImage& out) {
  static const auto record = Record<RasterImage>("RasterImage")
                                 .field("width", &RasterImage::width)
                                 .field("height", &RasterImage::height)
                                 .field("bits", &RasterImage::bits);
  return record.read(j, out);
}

Status read_value(const Json& j, PrintLine& out) {
  static const auto record = Record<PrintLine>("PrintLine")
                                 .field("text", &PrintLine::text)
                                 .field("bold", &PrintLine::bold, false)
                                 .field("center", &PrintLine::center, false)
                                 .field("double_height", &PrintLine::double_height, false)
                                 .field("double_width", &PrintLine::double_width, false)
                                 .field("qr", &PrintLine::qr)
                                 .field("image", &PrintLine::image)
                                 .field("barcode", &PrintLine::barcode)
                                 .field("barcode_format", &PrintLine::barcode_format)
                                 .field("reverse", &PrintLine::reverse, false)
                                 .field("cut", &PrintLine::cut, false);
  return record.read(j, out);
}

Status read_value(const Json& j, ThermalPrintRequest& out) {
  static const auto record = Record<ThermalPrintRequest>("ThermalPrintRequest")
                                 .field("target", &ThermalPrintRequest::target)
                                 .field("lines", &ThermalPrintRequest::lines)
                                 .field("cut", &ThermalPrintRequest::cut, true)
                                 .field("open_drawer", &ThermalPrintRequest::open_drawer, false)
                                 .field("trailing_feed", &ThermalPrintRequest::trailing_feed)
                                 .field("line_spacing", &ThermalPrintRequest::line_spacing);
  // Reads into a temporary so out is left untouched when reading or the feed check fails.
  ThermalPrintRequest r;
  if (auto s = record.read(j, r); !s) return s;
  // Every cut line writes this many bytes; an unbounded count could exhaust memory.
  if (r.trailing_feed && *r.trailing_feed > kMaxTrailingFeed)
    return fail(reason::invalid_value_integer(Json(*r.trailing_feed), "at most 255 line feeds"));
  out = std::move(r);
  return {};
}

// One output byte per input byte: "é" (C3 A9) becomes 0x43 0x29, two ASCII characters.
std::vector<std::uint8_t> seven_bit_bytes(std::string_view text) {
  Bytes out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::uint8_t>(text[i]) & 0x7F;
  return out;
}

std::vector<std::uint8_t> encode_ticket(const ThermalPrintRequest& req) {
  // Six feeds when trailing_feed is absent; a line_spacing of 0, a negative one or one above 255
  // is ignored and the printer's default spacing stays.
  Settings s{req.trailing_feed.value_or(6), std::nullopt};
  if (req.line_spacing && *req.line_spacing >= 1 && *req.line_spacing <= 255)
    s.spacing = static_cast<std::uint8_t>(*req.line_spacing);

  Bytes out;
  out.reserve(64 + req.lines.size() * 48);
  // Resets the printer, then selects the character table that append_cp858's bytes are written
  // for.
  put(out, {0x1B, 0x40, 0x1B, 0x74, 0x13});
  if (req.open_drawer) put(out, {0x1B, 0x70, 0x00, 0x19, 0xFA});
  if (s.spacing) put(out, {0x1B, 0x33, *s.spacing});
  for (const auto& line : req.lines) encode_line(line, s, out);
  // Default spacing is restored before the closing feeds, matching cut_line; the feeds are written
  // even when no cut follows.
  if (s.spacing) put(out, {0x1B, 0x32});
  put_feeds(out, s.feed);
  if (req.cut) put(out, {0x1D, 0x56, 0x01});
  return out;
}

Result<std::string> print_escpos(const ThermalPrintRequest& request) {
  const Bytes stream = encode_ticket(request);
  // Nothing is sent until the whole stream is built; a transport failure returns its error instead
  // of the sent message.
  if (auto sent = send_to_target(request.target, stream); !sent) return fail(sent.error());
  return msg::ticket_sent(destination_text(request.target));
}

}  // namespace kurlo::printer
