// Decoding of page images in the decoding helper (kurlo-image-decoder), a process of its own with
// a time and a memory budget. Nobody waits for it: the helper is watched from a GLib main context
// (its end through a process descriptor, its time limit as a timeout), so the thread that runs
// that context goes on with other work meanwhile, and a decoder that crashes or runs away costs one
// refused image.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/unique_fd.hpp"
#include "shell/builtins/support.hpp"
#include "shell/image_decoder/protocol.hpp"

namespace kurlo::shell::builtins {

struct DecodeRefusal {
  // The text for the page.
  std::string text;
  // Set when the image is larger than the pixels asked for: its width and height.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

// A PNG, JPEG or ICO image as 8-bit RGBA, or why not.
using Decoded = std::expected<GPtr<GdkPixbuf>, DecodeRefusal>;

// One image in a decoding helper. `done` runs once, from the main context given at the start, with
// the pixels or the refusal; unless the decoding is destroyed first, which kills the helper (it is
// reaped from that context once it has ended).
class ImageDecoding {
 public:
  using Done = std::function<void(Decoded)>;

  // Refuses at once what never reaches a helper (another format, too many scans, a helper that
  // cannot start); otherwise the helper runs, with `budget.time` counted from now. `context`: null
  // for the default main context.
  static std::expected<std::unique_ptr<ImageDecoding>, DecodeRefusal> start(
      std::span<const std::uint8_t> data, std::uint64_t max_pixels, Done done,
      const image_decoder::Budget& budget = image_decoder::kDefaultBudget, GMainContext* context = nullptr);

  // What is refused without a helper: another format, or more scans than the decoder would take.
  static std::optional<DecodeRefusal> refused_unseen(std::span<const std::uint8_t> data,
                                                     const image_decoder::Budget& budget);

  ~ImageDecoding();
  ImageDecoding(const ImageDecoding&) = delete;
  ImageDecoding& operator=(const ImageDecoding&) = delete;

 private:
  ImageDecoding() = default;
  static gboolean on_exit(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_deadline(gpointer self);
  void stop_watching();
  Decoded outcome(int status) const;

  GMainContext* context_ = nullptr;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd reply_;
  UniqueFd pixels_;
  std::uint64_t max_pixels_ = 0;
  image_decoder::Budget budget_;
  bool timed_out_ = false;
  GSource* exit_source_ = nullptr;
  GSource* deadline_source_ = nullptr;
  Done done_;
};

// Decodes on a main context of its own and waits for the answer; for callers that may wait (tests
// and tools), never the shell's main thread.
Decoded decode_image(std::span<const std::uint8_t> data, std::uint64_t max_pixels,
                     const image_decoder::Budget& budget = image_decoder::kDefaultBudget);

}  // namespace kurlo::shell::builtins
