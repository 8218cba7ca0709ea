// ICO: a directory of images, of which the largest (then the deepest) is decoded; each entry is a
// PNG or a bottom-up bitmap with a transparency mask. Only the chosen entry is decoded, so the work
// is one pass over the directory plus one image, however many entries the directory lists.
#include <algorithm>
#include <array>

#include "shell/image_decoder/decode.hpp"

namespace kurlo::shell::image_decoder {
namespace {

// The directory header is six bytes and holds the entry count as a little-endian 16-bit value at
// offset 4; the entries follow it directly.
constexpr std::size_t kDirectoryHeader = 6;
// Each directory entry is 16 bytes: width byte at 0, height byte at 1, depth at 6, data size at 8
// and data offset at 12.
constexpr std::size_t kDirectoryEntry = 16;

// Little-endian readers. The caller must make sure the bytes they read are in range.
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

std::unexpected<Refused> corrupt(const char* why) { return std::unexpected(Refused{Refusal::kCorrupt, why}); }

// What one directory entry contributes to the choice. A size of zero in `best` means no entry has
// been taken yet.
struct Entry {
  std::uint64_t pixels = 0;
  std::uint16_t depth = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
};

// BITMAPINFOHEADER and its two longer versions.
bool is_bitmap_header(std::uint32_t size) { return size == 40 || size == 108 || size == 124; }

// The caller has checked at least 40 bytes, which covers every fixed header field read here (the
// last is at offset 32).
std::expected<Decoded, Refused> decode_bitmap(std::span<const std::uint8_t> bmp, const Limits& limits,
                                              const PixelSink& sink) {
  const std::uint32_t header = le32(bmp.data());
  // The header can be 108 or 124 bytes long, so its own length is checked against the data before
  // the palette is placed after it.
  if (bmp.size() < header) return corrupt(reason::kTruncated);
  const auto width = std::int32_t(le32(bmp.data() + 4));
  // The height covers the colour rows and the mask rows.
  const auto both_heights = std::int32_t(le32(bmp.data() + 8));
  const std::uint16_t depth = le16(bmp.data() + 14);
  const std::uint32_t compression = le32(bmp.data() + 16);
  const std::uint32_t colours_used = le32(bmp.data() + 32);
  // Icons are stored bottom-up, uncompressed.
  if (width <= 0 || both_heights < 2 || compression != 0) return corrupt(reason::kIconBitmapFormat);
  const auto w = std::uint32_t(width);
  // The stored height counts mask rows too: a 32x32 icon stores 64, giving 32 colour rows.
  const auto h = std::uint32_t(both_heights / 2);
  if (std::uint64_t(w) * h > limits.max_pixels) return std::unexpected(Refused{Refusal::kTooLarge, {}, w, h});
  static constexpr std::array<std::uint16_t, 6> kDepths = {1, 4, 8, 16, 24, 32};
  if (std::find(kDepths.begin(), kDepths.end(), depth) == kDepths.end())
    return corrupt(reason::kIconBitmapFormat);
  std::uint64_t colours = 0;
  if (depth <= 8) {
    // A count of 0 means a full palette (16 entries at depth 4). A larger count is refused, so the
    // palette never outruns what an index can address.
    colours = colours_used ? colours_used : 1u << depth;
    if (colours > (1u << depth)) return corrupt(reason::kIconBitmapFormat);
  }
  // Rows are padded to 4 bytes: a width of 10 at depth 24 gives (240+31)/32*4 = 32 bytes, and its
  // mask row (10+31)/32*4 = 4 bytes.
  const std::uint64_t stride = (std::uint64_t(w) * depth + 31) / 32 * 4;
  const std::uint64_t mask_stride = (std::uint64_t(w) + 31) / 32 * 4;
  const std::uint64_t palette_at = header;
  const std::uint64_t colour_at = palette_at + colours * 4;
  const std::uint64_t mask_at = colour_at + stride * h;
  // The sums are in 64 bits so they cannot wrap. The mask ends last, so this one check covers the
  // palette and the colour rows as well.
  if (mask_at + mask_stride * h > bmp.size()) return corrupt(reason::kTruncated);

  std::uint8_t* out = sink(w, h);
  if (!out) return std::unexpected(Refused{Refusal::kOutOfMemory, reason::kNoMemory});
  const std::uint8_t* palette = bmp.data() + palette_at;
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are stored bottom-up: output row y reads stored row h-1-y.
    const std::uint8_t* src = bmp.data() + colour_at + (h - 1 - y) * stride;
    const std::uint8_t* mask = bmp.data() + mask_at + (h - 1 - y) * mask_stride;
    std::uint8_t* dst = out + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, dst += 4) {
      // Mask bits run from the high bit down; a set bit means transparent.
      const bool masked = (mask[x >> 3] >> (7 - (x & 7))) & 1;
      std::uint8_t alpha = masked ? 0 : 255;
      if (depth <= 8) {
        const unsigned per_byte = 8 / depth;
        // At depth 4, per_byte is 2 and x=3 gives shift 8-4*2 = 0: the low nibble of byte 1.
        const unsigned shift = 8 - depth * (x % per_byte + 1);
        const unsigned index = (src[x / per_byte] >> shift) & ((1u << depth) - 1);
        // An index past the palette reads as black.
        const std::uint8_t* c = index < colours ? palette + index * 4 : nullptr;
        dst[0] = c ? c[2] : 0;
        dst[1] = c ? c[1] : 0;
        dst[2] = c ? c[0] : 0;
      } else if (depth == 16) {
        const unsigned p = le16(src + 2 * x);
        // Widens 5 bits to 8 by repeating the top bits: 31 becomes 248|7 = 255. The pixel's top
        // bit is not used.
        const auto five = [](unsigned v) { return std::uint8_t(v << 3 | v >> 2); };
        dst[0] = five(p >> 10 & 31);
        dst[1] = five(p >> 5 & 31);
        dst[2] = five(p & 31);
      } else {
        // 24- and 32-bit pixels are stored blue first and are swapped into RGBA.
        const std::uint8_t* p = src + std::size_t(x) * (depth / 8);
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        if (depth == 32) {
          alpha = p[3];
          any_alpha |= alpha != 0;
        }
      }
      dst[3] = alpha;
    }
  }
  // A 32-bit icon whose alpha is all zero is an old one: its mask says what is transparent.
  if (depth == 32 && !any_alpha) {
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* mask = bmp.data() + mask_at + (h - 1 - y) * mask_stride;
      std::uint8_t* dst = out + std::size_t(y) * w * 4;
      for (std::uint32_t x = 0; x < w; ++x) dst[x * 4 + 3] = (mask[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
    }
  }
  return Decoded{w, h};
}

}  // namespace

std::expected<Decoded, Refused> decode_ico(std::span<const std::uint8_t> data, const Limits& limits,
                                           const PixelSink& sink) {
  if (data.size() < kDirectoryHeader) return corrupt(reason::kTruncated);
  const std::uint16_t count = le16(data.data() + 4);
  if (count == 0) return corrupt(reason::kIconEmpty);
  if (kDirectoryHeader + std::size_t(count) * kDirectoryEntry > data.size())
    return corrupt(reason::kTruncated);
  Entry best;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint8_t* p = data.data() + kDirectoryHeader + std::size_t(i) * kDirectoryEntry;
    Entry e;
    // A side of 0 stands for 256.
    e.pixels = std::uint64_t(p[0] ? p[0] : 256) * (p[1] ? p[1] : 256);
    e.depth = le16(p + 6);
    e.size = le32(p + 8);
    e.offset = le32(p + 12);
    // Every entry is checked, chosen or not; one entry outside the data refuses the whole file.
    if (e.size == 0 || std::uint64_t(e.offset) + e.size > data.size()) return corrupt(reason::kIconOutside);
    // The comparisons are strict, so among equal entries the first one listed is kept.
    if (best.size == 0 || e.pixels > best.pixels || (e.pixels == best.pixels && e.depth > best.depth))
      best = e;
  }
  // Within the data: the entry's bounds were checked in the loop.
  const auto image = data.subspan(best.offset, best.size);
  if (sniff(image) == Format::kPng) return decode_png(image, limits, sink);
  // Needs the 40 bytes that decode_bitmap reads without checking.
  if (image.size() >= 40 && is_bitmap_header(le32(image.data()))) return decode_bitmap(image, limits, sink);
  return corrupt(reason::kIconEntryFormat);
}

}  // namespace kurlo::shell::image_decoder
