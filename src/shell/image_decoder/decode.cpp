#include "shell/image_decoder/decode.hpp"

namespace kurlo::shell::image_decoder {

std::expected<Decoded, Refused> decode(std::span<const std::uint8_t> data, const Limits& limits,
                                       const PixelSink& sink) {
  switch (sniff(data)) {
    case Format::kPng:
      return decode_png(data, limits, sink);
    case Format::kJpeg:
      return decode_jpeg(data, limits, sink);
    case Format::kIco:
      return decode_ico(data, limits, sink);
    case Format::kOther:
      break;
  }
  return std::unexpected(Refused{Refusal::kNotSupported, {}});
}

}  // namespace kurlo::shell::image_decoder
