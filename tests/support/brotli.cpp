/*
 * Brotli-compresses text at quality 5 in text mode, returning a buffer trimmed to the encoded
 * length.
 */
#include "support/brotli.hpp"

#include <brotli/encode.h>

namespace kurlo::test {

std::vector<std::uint8_t> brotli(const std::string& text) {
  // `size` goes in as the capacity and comes back as the encoded length.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

}  // namespace kurlo::test
