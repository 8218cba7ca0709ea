// JPEG through libjpeg(-turbo), read in one pass: a progressive file is gathered scan by scan into
// the coefficient buffer and drawn once at the end (a reader that draws after every scan pays a
// whole image per scan). The number of scans is limited, the way libjpeg-turbo's own tools do it
// with a progress monitor, because each scan costs a pass over every block it covers. The data
// ends where the caller's bytes end: a file cut short is refused, not padded.
#include <cstddef>
#include <cstdio>
// clang-format off: jpeglib.h needs the two above first.
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>

#include "shell/image_decoder/decode.hpp"

namespace kurlo::shell::image_decoder {
namespace {

struct JpegState {
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  jpeg_source_mgr source{};
  std::jmp_buf jump{};
  std::uint32_t max_scans = 0;
  bool too_many_scans = false;
  bool truncated = false;
  int code = 0;
  char message[JMSG_LENGTH_MAX] = {};
};

JpegState& state_of(j_common_ptr cinfo) { return *static_cast<JpegState*>(cinfo->client_data); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  JpegState& s = state_of(cinfo);
  s.code = cinfo->err->msg_code;
  (*cinfo->err->format_message)(cinfo, s.message);
  std::longjmp(s.jump, 1);
}

// Warnings (corrupt data the decoder stepped over) and trace messages go nowhere.
void on_message(j_common_ptr, int) {}

// Called before each marker segment and each row of blocks the decoder reads.
void on_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  JpegState& s = state_of(cinfo);
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > int(s.max_scans)) {
    s.too_many_scans = true;
    std::longjmp(s.jump, 1);
  }
}

void on_init_source(j_decompress_ptr) {}
void on_term_source(j_decompress_ptr) {}

// The whole file is in the buffer from the start: asking for more means it ended early.
boolean on_fill_input(j_decompress_ptr cinfo) {
  JpegState& s = state_of(reinterpret_cast<j_common_ptr>(cinfo));
  s.truncated = true;
  std::longjmp(s.jump, 1);
}

void on_skip_input(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* source = cinfo->src;
  if (std::size_t(count) > source->bytes_in_buffer) on_fill_input(cinfo);
  source->next_input_byte += count;
  source->bytes_in_buffer -= std::size_t(count);
}

enum class Step { kDone, kFailed, kTooLarge, kColourSpace, kNoMemory };

// Adobe's inverted CMYK, as the common JPEG writers store it, to RGBA in place.
void cmyk_to_rgba(std::uint8_t* row, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, row += 4) {
    const unsigned k = row[3];
    row[0] = std::uint8_t(row[0] * k / 255);
    row[1] = std::uint8_t(row[1] * k / 255);
    row[2] = std::uint8_t(row[2] * k / 255);
    row[3] = 255;
  }
}

// Plain C frames only between setjmp and libjpeg's longjmp; what is read after the jump lives in
// `state` and `cinfo`.
Step read_jpeg(jpeg_decompress_struct& cinfo, JpegState& state, const Limits& limits, const PixelSink& sink,
               std::uint8_t** pixels) {
  if (setjmp(state.jump)) return Step::kFailed;
  jpeg_read_header(&cinfo, TRUE);
  if (std::uint64_t(cinfo.image_width) * cinfo.image_height > limits.max_pixels) return Step::kTooLarge;
  bool cmyk = false;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB:
      cinfo.out_color_space = JCS_EXT_RGBA;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      cmyk = true;
      break;
    default:
      return Step::kColourSpace;
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 4) return Step::kColourSpace;
  *pixels = sink(cinfo.output_width, cinfo.output_height);
  if (!*pixels) return Step::kNoMemory;
  const std::size_t stride = std::size_t(cinfo.output_width) * 4;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[16];
    const JDIMENSION first = cinfo.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo.output_height - first);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = *pixels + (first + i) * stride;
    const JDIMENSION read = jpeg_read_scanlines(&cinfo, rows, count);
    if (cmyk)
      for (JDIMENSION i = 0; i < read; ++i) cmyk_to_rgba(rows[i], cinfo.output_width);
  }
  // Whatever follows the last row (more markers, trailing bytes) is not read.
  return Step::kDone;
}

}  // namespace

std::expected<Decoded, Refused> decode_jpeg(std::span<const std::uint8_t> data, const Limits& limits,
                                            const PixelSink& sink) {
  JpegState state;
  state.max_scans = limits.max_scans;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&state.errors);
  state.errors.error_exit = on_error;
  state.errors.emit_message = on_message;
  cinfo.client_data = &state;
  if (setjmp(state.jump)) {
    // Only jpeg_create_decompress can jump here: its allocation failed.
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(Refused{Refusal::kOutOfMemory, reason::kNoMemory});
  }
  jpeg_create_decompress(&cinfo);
  state.progress.progress_monitor = on_progress;
  cinfo.progress = &state.progress;
  state.source.next_input_byte = data.data();
  state.source.bytes_in_buffer = data.size();
  state.source.init_source = on_init_source;
  state.source.fill_input_buffer = on_fill_input;
  state.source.skip_input_data = on_skip_input;
  state.source.resync_to_restart = jpeg_resync_to_restart;
  state.source.term_source = on_term_source;
  cinfo.src = &state.source;

  std::uint8_t* pixels = nullptr;
  const Step step = read_jpeg(cinfo, state, limits, sink, &pixels);
  const std::uint32_t width = cinfo.output_width ? cinfo.output_width : cinfo.image_width;
  const std::uint32_t height = cinfo.output_height ? cinfo.output_height : cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  switch (step) {
    case Step::kDone:
      return Decoded{width, height};
    case Step::kTooLarge:
      return std::unexpected(Refused{Refusal::kTooLarge, {}, width, height});
    case Step::kColourSpace:
      return std::unexpected(Refused{Refusal::kCorrupt, reason::kJpegColourSpace});
    case Step::kNoMemory:
      return std::unexpected(Refused{Refusal::kOutOfMemory, reason::kNoMemory});
    case Step::kFailed:
      break;
  }
  if (state.too_many_scans) return std::unexpected(Refused{Refusal::kTooManyScans, {}});
  if (state.truncated) return std::unexpected(Refused{Refusal::kCorrupt, reason::kTruncated});
  if (state.code == JERR_OUT_OF_MEMORY)
    return std::unexpected(Refused{Refusal::kOutOfMemory, reason::kNoMemory});
  return std::unexpected(Refused{Refusal::kCorrupt, state.message});
}

}  // namespace kurlo::shell::image_decoder
