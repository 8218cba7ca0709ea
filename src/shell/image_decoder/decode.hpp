// Decoding of the images that pages hand to the shell: PNG, JPEG and ICO only, told apart by their
// first bytes, with the work bounded as well as the pixels. This code runs in the decoding helper
// (kurlo-image-decoder), never in the shell: a decoder that crashes or runs away costs one refused
// image.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "shell/image_decoder/format.hpp"

namespace kurlo::shell::image_decoder {

struct Limits {
  // Largest width x height that may be decoded; larger images are refused from their header.
  std::uint64_t max_pixels = 0;
  // Progressive JPEG files cost a pass over the image per scan.
  std::uint32_t max_scans = 0;
};

enum class Refusal {
  kNotSupported,  // not a PNG, JPEG or ICO image
  kTooLarge,      // width x height over the limit (both given)
  kTooManyScans,  // a JPEG with more scans than the limit
  kCorrupt,       // reason says what the decoder found
  kOutOfMemory,   // the pixels or the decoder's tables could not be had
};

struct Refused {
  Refusal kind;
  std::string reason;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Where the pixels go: called at most once, when the size is known and within the limits; answers
// room for width x height x 4 bytes of 8-bit RGBA (rows from the top, not premultiplied, zeroed), or
// null when there is none.
using PixelSink = std::function<std::uint8_t*(std::uint32_t width, std::uint32_t height)>;

std::expected<Decoded, Refused> decode(std::span<const std::uint8_t> data, const Limits& limits,
                                       const PixelSink& sink);

// The decoders of each format, which `decode` picks by signature.
std::expected<Decoded, Refused> decode_png(std::span<const std::uint8_t> data, const Limits& limits,
                                           const PixelSink& sink);
std::expected<Decoded, Refused> decode_jpeg(std::span<const std::uint8_t> data, const Limits& limits,
                                            const PixelSink& sink);
std::expected<Decoded, Refused> decode_ico(std::span<const std::uint8_t> data, const Limits& limits,
                                           const PixelSink& sink);

// The texts of the decoders' own refusals (the shell adds "cannot decode the image: ").
namespace reason {
inline constexpr const char* kTruncated = "the data ends too early";
inline constexpr const char* kIconEmpty = "the icon holds no images";
inline constexpr const char* kIconOutside = "an icon image lies outside the data";
inline constexpr const char* kIconEntryFormat = "an icon image is neither PNG nor a bitmap";
inline constexpr const char* kIconBitmapFormat = "an icon bitmap of an unsupported kind";
inline constexpr const char* kJpegColourSpace = "a JPEG colour space other than grey, YCbCr, RGB or CMYK";
inline constexpr const char* kNoMemory = "out of memory";
}  // namespace reason

}  // namespace kurlo::shell::image_decoder
