// Decoding of page images in the decoding helper (kurlo-image-decoder), a process of its own with
// a time and a memory budget: the shell waits for its answer at most the time limit, and a decoder
// that crashes or runs away costs one refused image.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "shell/builtins/support.hpp"
#include "shell/image_decoder/protocol.hpp"

namespace kurlo::shell::builtins {

struct DecodeRefusal {
  // The text for the page.
  std::string text;
  // Set when the image is larger than the pixels asked for: its width and height.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// A PNG, JPEG or ICO image of at most `max_pixels` pixels, as 8-bit RGBA.
std::expected<GPtr<GdkPixbuf>, DecodeRefusal> decode_image(
    std::span<const std::uint8_t> data, std::uint64_t max_pixels,
    const image_decoder::Budget& budget = image_decoder::kDefaultBudget);

}  // namespace kurlo::shell::builtins
