// How many frames a page makes, judged against the frame budget, and which web process the memory guard
// ends first.
//
// The engine keeps objects in the shell's process for every frame a page made while that page's web
// process lives (tens of KiB each, given back only when the process ends), so a page that makes
// frames without end grows the shell without end. docs/page-budget.md gives the figures.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace kurlo::shell {

namespace limits {
// Frames a page may make in any minute; past it, its web process is ended and its window shows the
// page again. The busiest legitimate use measured makes a few thousand.
inline constexpr std::uint64_t kFramesPerMinute = 12000;
// The shell's resident memory past which the memory guard ends the web process most to blame, and
// then the others in turn while it stays past it: three quarters of the 1 GiB ceiling.
inline constexpr std::uint64_t kShellMemoryGuardBytes = std::uint64_t{768} << 20;
// Frames enough to fill some of the shell (14 to 40 KiB each): below it, a page's frames are not what
// fills it, and the guard looks at the size of the web processes instead.
inline constexpr std::uint64_t kFramesToBlame = 1000;
}  // namespace limits

// A web process as the memory guard sees it.
struct GuardCandidate {
  // Frames its page made since the process started.
  std::uint64_t frames = 0;
  // The process's own resident memory, in bytes.
  std::uint64_t resident = 0;
  // The guard already ended this window's web process since the shell went past the guard.
  bool ended_lately = false;
};

// Which candidate the guard ends: among those it has not ended lately (all of them, when it ended every
// one), the one whose page made the most frames if any made enough to matter, else the largest.
inline std::optional<std::size_t> most_to_blame(std::span<const GuardCandidate> candidates) {
  bool any_fresh = false;
  for (const auto& c : candidates) any_fresh = any_fresh || !c.ended_lately;
  std::optional<std::size_t> by_frames, by_size;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if (any_fresh && c.ended_lately) continue;
    if (c.frames >= limits::kFramesToBlame && (!by_frames || c.frames > candidates[*by_frames].frames)) by_frames = i;
    if (!by_size || c.resident > candidates[*by_size].resident) by_size = i;
  }
  return by_frames ? by_frames : by_size;
}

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
