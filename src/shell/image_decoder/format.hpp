// The image formats that pages may hand to the shell, told by their first bytes alone, and the scan
// count of a JPEG: the shell refuses other formats and progressive files with too many scans before
// a decoder sees them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kurlo::shell::image_decoder {

enum class Format { kPng, kJpeg, kIco, kOther };

inline constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
inline constexpr std::array<std::uint8_t, 3> kJpegSignature = {0xFF, 0xD8, 0xFF};
// Reserved 0, then type 1: an icon (type 2 would be a cursor).
inline constexpr std::array<std::uint8_t, 4> kIcoSignature = {0, 0, 1, 0};

inline Format sniff(std::span<const std::uint8_t> data) {
  auto starts_with = [&](std::span<const std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
  };
  if (starts_with(kPngSignature)) return Format::kPng;
  if (starts_with(kJpegSignature)) return Format::kJpeg;
  if (starts_with(kIcoSignature)) return Format::kIco;
  return Format::kOther;
}

// The number of scans (start-of-scan markers) in a JPEG file, counted up to `stop_after` + 1: a walk
// over the marker segments that skips each scan's entropy-coded data, linear in the data's size.
// Bytes that are no marker are stepped over as the decoder does; the walk ends at the end of the
// image or of the data.
inline std::uint32_t count_jpeg_scans(std::span<const std::uint8_t> data, std::uint32_t stop_after) {
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::uint32_t scans = 0;
  std::size_t i = 2;  // after the start of image
  while (i < n && scans <= stop_after) {
    if (p[i] != 0xFF) {
      const void* next = std::memchr(p + i, 0xFF, n - i);
      if (!next) break;
      i = std::size_t(static_cast<const std::uint8_t*>(next) - p);
    }
    while (i < n && p[i] == 0xFF) ++i;  // fill bytes
    if (i >= n) break;
    const std::uint8_t marker = p[i++];
    if (marker == 0xD9) break;                                           // end of image
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (i + 2 > n) break;
    const std::size_t length = std::size_t(p[i]) << 8 | p[i + 1];
    i += length;
    if (marker != 0xDA) continue;
    ++scans;
    // Entropy-coded data runs to the next marker other than a stuffed zero or a restart marker.
    while (i < n) {
      const void* next = std::memchr(p + i, 0xFF, n - i);
      if (!next) {
        i = n;
        break;
      }
      i = std::size_t(static_cast<const std::uint8_t*>(next) - p);
      std::size_t j = i + 1;
      while (j < n && p[j] == 0xFF) ++j;
      if (j < n && p[j] != 0x00 && (p[j] < 0xD0 || p[j] > 0xD7)) break;
      i = j + 1;
    }
  }
  return scans;
}

}  // namespace kurlo::shell::image_decoder
