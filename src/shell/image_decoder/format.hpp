// The image formats that pages may hand to the shell, told by their first bytes alone: the shell
// refuses anything else before a decoder sees it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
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

}  // namespace kurlo::shell::image_decoder
