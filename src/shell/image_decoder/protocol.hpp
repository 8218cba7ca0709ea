// The image decoding helper, kurlo-image-decoder: a small process that the shell starts for each
// image a page hands it, so that a decoder which runs away, exhausts memory or crashes costs one
// refused image and never holds the shell's windows past the time limit.
//
// Arguments: the largest width x height to decode, the JPEG scan limit, the address-space budget
// in bytes and the processor budget in milliseconds. Descriptors: 1 a pipe that receives one Reply,
// 3 the encoded image (a sealed memory file), 4 the pixel memory file, which the helper grows to
// width x height x 4 bytes of RGBA (the shell seals it against shrinking).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kurlo::shell::image_decoder {

inline constexpr const char* kHelperName = "kurlo-image-decoder";

inline constexpr int kReplyFd = 1;
inline constexpr int kImageFd = 3;
inline constexpr int kPixelsFd = 4;

// Exit status of a helper that ran out of memory outside the decoders' own checks.
inline constexpr int kExitOutOfMemory = 86;
// Exit status of a helper that spent its processor budget.
inline constexpr int kExitProcessorLimit = 87;

struct Budget {
  // The decoding work: processor time of the helper, which a busy machine does not stretch. The
  // largest images allowed take about a second here; a hostile one is cut off soon after.
  std::chrono::milliseconds processor{3000};
  // From the start of the decoding to the helper's answer, however loaded the machine.
  std::chrono::milliseconds time{10000};
  // The helper's address space: its libraries, the encoded image (32 MiB at most), the pixels
  // (64 MiB at most) and a progressive JPEG's coefficients (up to 128 MiB).
  std::size_t memory_bytes = std::size_t(512) << 20;
  std::uint32_t max_scans = 100;
};

inline constexpr Budget kDefaultBudget{};

enum class Outcome : std::uint32_t {
  kOk = 0,
  kNotSupported = 1,
  kTooLarge = 2,  // width, height
  kTooManyScans = 3,
  kCorrupt = 4,  // reason
  kOutOfMemory = 5,
};

struct Reply {
  Outcome outcome = Outcome::kOk;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  char reason[256] = {};
};

// The helper's whole life: decodes the image and answers once.
int run_helper(int argc, char** argv);

}  // namespace kurlo::shell::image_decoder
