// The image decodes of one page. Two helpers at a time: a page that hands over a picture that takes
// seconds to decode still gets another one through meanwhile, while no page holds more than two
// processors and two processes of the machine for its pictures (three pages: six helpers, within
// the process ceiling of docs/page-budget.md). Further images wait their turn in order, a bounded
// number and size of them; each one's time limit counts from the start of its own decoding, so
// that a picture is never refused for the time others took before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "shell/builtins/image_decoding.hpp"

namespace kurlo::shell::builtins {

class DecodeQueue {
 public:
  static constexpr std::size_t kAtOnce = 2;
  // Beyond these, an image is refused at once rather than kept: enough for a page that hands over
  // a batch of icons, or two of the largest images, at once.
  static constexpr std::size_t kMaxWaiting = 64;
  static constexpr std::uint64_t kMaxWaitingBytes = 64ull << 20;

  // The pixels the image may have, asked when its decoding starts (what the page may still hold
  // then).
  using MaxPixels = std::function<std::uint64_t()>;

  // `context`: the main context that runs the decodes' answers; null for the default one.
  explicit DecodeQueue(const image_decoder::Budget& budget = image_decoder::kDefaultBudget,
                       GMainContext* context = nullptr);
  // Ends the running helpers; no `done` runs afterwards.
  ~DecodeQueue();
  DecodeQueue(const DecodeQueue&) = delete;
  DecodeQueue& operator=(const DecodeQueue&) = delete;

  // Refuses at once an image that no helper needs to see (another format, too many scans) with its
  // text, and one beyond the queue's limits with the text that names the limit. Otherwise `done`
  // runs once with the image or its refusal, from the context: once its helper is done, or when
  // its turn comes and the helper cannot start.
  Status add(std::vector<std::uint8_t> data, MaxPixels max_pixels, ImageDecoding::Done done);

  std::size_t running() const { return running_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    std::vector<std::uint8_t> data;
    MaxPixels max_pixels;
    ImageDecoding::Done done;
  };

  // Starts waiting images while helpers are free.
  void pump();

  image_decoder::Budget budget_;
  GMainContext* context_;
  std::deque<Waiting> waiting_;
  std::uint64_t waiting_bytes_ = 0;
  std::map<std::uint64_t, std::unique_ptr<ImageDecoding>> running_;
  std::uint64_t next_ = 0;
  bool pumping_ = false;
  // Gone with the queue: a `done` that ended the queue leaves it untouched afterwards.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kurlo::shell::builtins
