// ESC/POS receipts: the ticket records pages send, and the byte stream they become.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "printer/target.hpp"

namespace kurlo::printer {

// Line feeds a ticket may ask for before each cut and at its end; more is refused when reading.
inline constexpr std::uint64_t kMaxTrailingFeed = 255;

struct RasterImage {
  std::uint64_t width = 0;   // dots, a multiple of 8
  std::uint64_t height = 0;  // rows
  std::vector<std::uint8_t> bits;
};

struct PrintLine {
  std::string text;
  bool bold = false;
  bool center = false;
  bool double_height = false;
  bool double_width = false;
  std::optional<std::string> qr;
  std::optional<RasterImage> image;
  std::optional<std::string> barcode;
  std::optional<std::string> barcode_format;
  bool reverse = false;
  bool cut = false;
};

struct ThermalPrintRequest {
  PrinterTarget target;
  std::vector<PrintLine> lines;
  bool cut = true;
  bool open_drawer = false;
  std::optional<std::uint64_t> trailing_feed;
  std::optional<std::int64_t> line_spacing;
};

Status read_value(const Json& j, RasterImage& out);
Status read_value(const Json& j, PrintLine& out);
Status read_value(const Json& j, ThermalPrintRequest& out);

// Each UTF-8 byte with its top bit cleared; for QR and barcode data.
std::vector<std::uint8_t> seven_bit_bytes(std::string_view text);

// The whole ticket, built in memory before anything is sent.
std::vector<std::uint8_t> encode_ticket(const ThermalPrintRequest& request);

// Builds the ticket and sends it to its target: "Impresion enviada a {}" or the transport's text.
Result<std::string> print_escpos(const ThermalPrintRequest& request);

}  // namespace kurlo::printer
