#include "shell/builtins/tray_picture.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kurlo::shell::builtins {
namespace {

// Samples of an icon pixel along each side: 4 in all, however many image pixels it stands for (the
// tray host scales the icon down again, to 16 to 48 pixels).
constexpr int kSamples = 2;

// The image positions sampled for each of `out` pixels along a side of `in` pixels, kSamples (or
// fewer, where an icon pixel stands for fewer image pixels) per pixel, spread over its span.
std::vector<int> sample_positions(int in, int out, int& per_pixel) {
  const double span = static_cast<double>(in) / out;
  per_pixel = std::clamp(static_cast<int>(span + 0.999), 1, kSamples);
  std::vector<int> positions(static_cast<std::size_t>(out) * per_pixel);
  for (int o = 0; o < out; ++o)
    for (int s = 0; s < per_pixel; ++s)
      positions[static_cast<std::size_t>(o) * per_pixel + s] =
          std::min(in - 1, static_cast<int>((o + (s + 0.5) / per_pixel) * span));
  return positions;
}

// The fitted picture's rows as a PNG holds them with the "Sub" filter (each byte less the one a pixel
// before it: flat colour becomes runs of zeros), a 1 before each row of RGBA. Colours are averaged
// weighted by their opacity, so that transparent pixels leave no dark fringe.
std::vector<std::uint8_t> fitted_rows(GdkPixbuf* image, int width, int height) {
  const int in_w = gdk_pixbuf_get_width(image), in_h = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const bool alpha = gdk_pixbuf_get_has_alpha(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  int per_x = 1, per_y = 1;
  const auto xs = sample_positions(in_w, width, per_x);
  const auto ys = sample_positions(in_h, height, per_y);
  const std::size_t row_bytes = 1 + static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> rows(row_bytes * height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = rows.data() + row_bytes * y;
    *out++ = 1;
    for (int x = 0; x < width; ++x) {
      std::array<std::uint32_t, 4> sum{};
      for (int sy = 0; sy < per_y; ++sy) {
        const guchar* line = pixels + static_cast<std::size_t>(ys[y * per_y + sy]) * stride;
        for (int sx = 0; sx < per_x; ++sx) {
          const guchar* p = line + static_cast<std::size_t>(xs[x * per_x + sx]) * channels;
          const std::uint32_t a = alpha ? p[3] : 255;
          sum[0] += p[0] * a;
          sum[1] += p[1] * a;
          sum[2] += p[2] * a;
          sum[3] += a;
        }
      }
      const std::uint32_t n = static_cast<std::uint32_t>(per_x * per_y);
      for (int c = 0; c < 3; ++c) *out++ = static_cast<std::uint8_t>(sum[3] ? (sum[c] + sum[3] / 2) / sum[3] : 0);
      *out++ = static_cast<std::uint8_t>((sum[3] + n / 2) / n);
    }
    std::uint8_t* row = rows.data() + row_bytes * y + 1;
    for (std::size_t i = static_cast<std::size_t>(width) * 4 - 1; i >= 4; --i) row[i] -= row[i - 4];
  }
  return rows;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), size);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(size + 4));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// Runs (flat colour, transparent margins) shrink; noise costs little more than a copy.
bool deflate_rows(const std::vector<std::uint8_t>& rows, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return false;
  out.resize(deflateBound(&z, static_cast<uLong>(rows.size())));
  z.next_in = const_cast<Bytef*>(rows.data());
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return status == Z_STREAM_END;
}

}  // namespace

std::pair<int, int> tray_picture_size(int width, int height) {
  if (width <= kMaxIconSide && height <= kMaxIconSide) return {width, height};
  const double scale = static_cast<double>(kMaxIconSide) / std::max(width, height);
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

std::shared_ptr<const std::string> tray_picture_png(GdkPixbuf* image) {
  if (!image || gdk_pixbuf_get_bits_per_sample(image) != 8 || gdk_pixbuf_get_n_channels(image) < 3)
    return nullptr;
  const auto [width, height] = tray_picture_size(gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image));
  std::vector<std::uint8_t> data;
  if (!deflate_rows(fitted_rows(image, width, height), data)) return nullptr;
  auto png = std::make_shared<std::string>("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // 8 bits a sample, RGBA, deflate, no filtering method but the standard's, no interlace.
  header += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(*png, "IHDR", reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
  put_chunk(*png, "IDAT", data.data(), data.size());
  put_chunk(*png, "IEND", nullptr, 0);
  return png;
}

}  // namespace kurlo::shell::builtins
