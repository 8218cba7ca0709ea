#include "shell/builtins/decode_queue.hpp"

#include <utility>

namespace kurlo::shell::builtins {

DecodeQueue::DecodeQueue(const image_decoder::Budget& budget, GMainContext* context)
    : budget_(budget), context_(context) {}

DecodeQueue::~DecodeQueue() {
  alive_.reset();
  // Helpers first: each is killed, and reaped from the context once it has ended.
  running_.clear();
  waiting_.clear();
}

Status DecodeQueue::add(std::vector<std::uint8_t> data, MaxPixels max_pixels, ImageDecoding::Done done) {
  // What no helper needs to see takes no place in the queue.
  if (auto refusal = ImageDecoding::refused_unseen(data, budget_)) return fail(std::move(refusal->text));
  const bool free = running_.size() < kAtOnce && waiting_.empty();
  if (!free) {
    if (waiting_.size() >= kMaxWaiting) return fail(msg::image_queue_limit(kMaxWaiting));
    if (waiting_bytes_ + data.size() > kMaxWaitingBytes)
      return fail(msg::image_queue_bytes_limit(kMaxWaitingBytes));
  }
  waiting_bytes_ += data.size();
  waiting_.push_back({std::move(data), std::move(max_pixels), std::move(done)});
  pump();
  return {};
}

void DecodeQueue::pump() {
  // A `done` called from here that adds an image leaves it to this loop.
  if (pumping_) return;
  pumping_ = true;
  const std::weak_ptr<bool> alive = alive_;
  while (running_.size() < kAtOnce && !waiting_.empty()) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= next.data.size();
    const std::uint64_t id = next_++;
    auto done = std::make_shared<ImageDecoding::Done>(std::move(next.done));
    auto decoding = ImageDecoding::start(
        next.data, next.max_pixels(),
        [this, alive, id, done](Decoded decoded) {
          // The helper has ended: its decoding goes before the answer, making room for the next.
          running_.erase(id);
          (*done)(std::move(decoded));
          if (!alive.expired()) pump();
        },
        budget_, context_);
    if (decoding) {
      running_.emplace(id, std::move(*decoding));
      continue;
    }
    (*done)(std::unexpected(std::move(decoding.error())));
    if (alive.expired()) return;
  }
  pumping_ = false;
}

}  // namespace kurlo::shell::builtins
