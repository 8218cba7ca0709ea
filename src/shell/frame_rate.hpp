// How many frames a page makes: counted in the web-process extension, judged against the frame budget.
// Header-only: the extension shares it.
//
// The engine keeps objects in the shell's process for every frame a page made while that page's web
// process lives (tens of KiB each, given back only when the process ends), so a page that makes
// frames without end grows the shell without end. docs/page-budget.md gives the figures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace kurlo::shell {

namespace limits {
// Frames a page may make in any minute; past it, its web process is ended and its window shows the
// page again. The busiest legitimate use measured makes a few thousand.
inline constexpr std::uint64_t kFramesPerMinute = 12000;
// The shell's resident memory past which the web process of the page that made the most frames is
// ended, three quarters of the 1 GiB ceiling.
inline constexpr std::uint64_t kShellMemoryGuardBytes = std::uint64_t{768} << 20;
}  // namespace limits

// Frames made in the last minute, kept per second, and since the count began.
class FrameRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts `count` frames made at `now` (never earlier than the frames before); answers the frames of
  // the minute that ends at `now`, these included.
  std::uint64_t add(Clock::time_point now, std::uint64_t count = 1) {
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (total_ == 0) newest_ = second;
    // Seconds that passed since the newest counted leave the minute; all of them after a minute.
    for (auto s = newest_ + 1; s <= second && s <= newest_ + kSeconds; ++s) {
      auto& slot = per_second_[static_cast<std::size_t>(s % kSeconds)];
      in_minute_ -= slot;
      slot = 0;
    }
    if (second > newest_) newest_ = second;
    per_second_[static_cast<std::size_t>(newest_ % kSeconds)] += count;
    in_minute_ += count;
    total_ += count;
    return in_minute_;
  }

  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::int64_t kSeconds = 60;
  std::array<std::uint64_t, kSeconds> per_second_{};
  std::int64_t newest_ = 0;
  std::uint64_t in_minute_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace kurlo::shell
