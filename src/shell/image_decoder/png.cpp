// PNG through libpng's progressive reader: the data is fed in pieces and feeding stops at the last
// row, so a pixel stream that goes on inflating after the image ends is never inflated, and no
// chunk after the image is read. Only the chunks that make the pixels are read; text, colour
// profiles and unknown chunks are skipped without being inflated or kept.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include "shell/image_decoder/decode.hpp"

namespace kurlo::shell::image_decoder {
namespace {

constexpr std::size_t kFeedBytes = 64 * 1024;

struct PngState {
  const Limits* limits;
  const PixelSink* sink;
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool interlaced = false;
  int last_pass = 0;
  bool complete = false;
  bool too_large = false;
  bool no_memory = false;
  char message[256] = {};
};

PngState& state_of(png_structp png) { return *static_cast<PngState*>(png_get_error_ptr(png)); }

void on_error(png_structp png, png_const_charp text) {
  std::snprintf(state_of(png).message, sizeof state_of(png).message, "%s", text);
  png_longjmp(png, 1);
}

// Warnings (a bad ancillary checksum, extra data after the image) change nothing that is kept.
void on_warning(png_structp, png_const_charp) {}

// Adam7 leaves some passes empty in small images; the image is complete after the last row of the
// last pass that holds pixels.
int last_pass(std::uint32_t width, std::uint32_t height) {
  for (int pass = 6; pass > 0; --pass)
    if (PNG_PASS_ROWS(height, pass) > 0 && PNG_PASS_COLS(width, pass) > 0) return pass;
  return 0;
}

void on_info(png_structp png, png_infop info) {
  PngState& s = state_of(png);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  if (std::uint64_t(width) * height > s.limits->max_pixels) {
    s.too_large = true;
    s.width = width;
    s.height = height;
    png_error(png, "too large");
  }
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (transparency) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !transparency) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  s.interlaced = interlace != PNG_INTERLACE_NONE;
  if (s.interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(width) * 4) png_error(png, "unexpected row layout");
  s.pixels = (*s.sink)(width, height);
  if (!s.pixels) {
    s.no_memory = true;
    png_error(png, reason::kNoMemory);
  }
  s.width = width;
  s.height = height;
  s.last_pass = s.interlaced ? last_pass(width, height) : 0;
}

void on_row(png_structp png, png_bytep row, png_uint_32 number, int pass) {
  PngState& s = state_of(png);
  if (number >= s.height) return;
  png_progressive_combine_row(png, s.pixels + std::size_t(number) * s.width * 4, row);
  if (number == s.height - 1 && pass == s.last_pass) s.complete = true;
}

// Plain C frames only between setjmp and libpng's longjmp.
bool read_png(png_structp png, png_infop info, std::span<const std::uint8_t> data) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Sizes are judged by the pixel limit, not by libpng's default of a million per side.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_progressive_read_fn(png, png_get_error_ptr(png), on_info, on_row, nullptr);
  PngState& s = state_of(png);
  for (std::size_t at = 0; at < data.size() && !s.complete;) {
    const std::size_t n = std::min(kFeedBytes, data.size() - at);
    png_process_data(png, info, const_cast<png_bytep>(data.data() + at), n);
    at += n;
  }
  return true;
}

}  // namespace

std::expected<Decoded, Refused> decode_png(std::span<const std::uint8_t> data, const Limits& limits,
                                           const PixelSink& sink) {
  PngState state{&limits, &sink};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(Refused{Refusal::kOutOfMemory, reason::kNoMemory});
  }
  const bool read = read_png(png, info, data);
  png_destroy_read_struct(&png, &info, nullptr);
  if (state.too_large) return std::unexpected(Refused{Refusal::kTooLarge, {}, state.width, state.height});
  if (state.no_memory) return std::unexpected(Refused{Refusal::kOutOfMemory, reason::kNoMemory});
  if (!read) return std::unexpected(Refused{Refusal::kCorrupt, state.message});
  if (!state.complete) return std::unexpected(Refused{Refusal::kCorrupt, reason::kTruncated});
  return Decoded{state.width, state.height};
}

}  // namespace kurlo::shell::image_decoder
