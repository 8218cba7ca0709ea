// Fuzz target for the image decoders that the decoding helper runs: PNG, JPEG and ICO from any
// bytes, and the JPEG scan count that the shell takes before it starts the helper. The limits are
// smaller than the shell's so that each input stays quick; what they answer is tested elsewhere.
//
// The entry point is libFuzzer's; without libFuzzer, main() below replays the files it is given
// and then mutates them at random until a time limit.
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "shell/image_decoder/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kurlo::shell::image_decoder;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)count_jpeg_scans(bytes, 100);
  std::vector<std::uint8_t> pixels;
  auto decoded = decode(bytes, {1u << 20, 100}, [&](std::uint32_t width, std::uint32_t height) {
    pixels.assign(std::size_t(width) * height * 4, 0);
    return pixels.data();
  });
  // Every pixel the decoder says it wrote lies in the memory it was given.
  if (decoded && pixels.size() != std::size_t(decoded->width) * decoded->height * 4) __builtin_trap();
  return 0;
}

#ifndef KURLO_LIBFUZZER
int main(int argc, char** argv) {
  static constexpr std::string_view kTokens[] = {"IHDR",
                                                 "IDAT",
                                                 "IEND",
                                                 "PLTE",
                                                 "tRNS",
                                                 "zTXt",
                                                 "\xFF\xD8\xFF",
                                                 "\xFF\xDA",
                                                 "\xFF\xC0",
                                                 "\xFF\xC2",
                                                 "\xFF\xC4",
                                                 "\xFF\xDB",
                                                 "\xFF\xDD",
                                                 "\xFF\xD0",
                                                 "\xFF\xD9",
                                                 "\xFF\x00",
                                                 std::string_view("\x00\x00\x01\x00", 4),
                                                 std::string_view("\x28\x00\x00\x00", 4),
                                                 "\xFF\xFF\xFF\x7F",
                                                 std::string_view("\x00\x10\x00\x00", 4),
                                                 "\x89PNG\r\n\x1a\n"};
  return kurlo::fuzz::run_driver(argc, argv, {"fuzz_image", std::string("\x89PNG\r\n\x1a\n"), kTokens},
                                 LLVMFuzzerTestOneInput);
}
#endif
