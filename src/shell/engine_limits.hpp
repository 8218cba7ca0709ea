// What the engine may hold for the pages of the shell's windows, decided by the shell rather than
// left to the engine's defaults: each web process's memory and each origin's stored data.
// docs/page-budget.md gives the reasons.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kurlo::shell::limits {

// A web process past this much private memory is killed, and its window shows its page again. The
// largest answer the call budget lets a page take (every value of the largest image's pixels: 268 MB
// of JSON text made into 67 million numbers) holds 1.45 GiB in the web process; a tenant's site, a
// few hundred MiB. The engine starts giving memory back (caches, garbage) at half of it and more
// urgently at three quarters.
inline constexpr unsigned kWebProcessMemoryMib = 2048;
// How often the engine measures it, in seconds (it reads the figure at most once a second).
inline constexpr double kWebProcessMemoryPoll = 0.5;
// The engine measures on the web process's main thread, which a page can keep busy; the shell
// watches from outside as well, this often, and kills a web process past the ceiling.
inline constexpr unsigned kWebProcessMemoryCeilingMib = kWebProcessMemoryMib + kWebProcessMemoryMib / 4;
inline constexpr std::chrono::milliseconds kWebProcessMemoryWatch{250};
// The soonest the watch looks again at a web process that grows toward the ceiling.
inline constexpr std::chrono::milliseconds kWebProcessMemoryWatchSoonest{10};

// How long the watch may wait before it looks again at a web process that holds `resident` bytes and
// grew at `grown_per_second` since the last look: half the time that pace takes to the ceiling, within
// the bounds above. Workers filling memory on every processor grow a process by gigabytes a second,
// far past the ceiling within one usual pause.
inline std::chrono::milliseconds next_memory_look(std::uint64_t resident, double grown_per_second) {
  constexpr std::uint64_t ceiling = std::uint64_t{kWebProcessMemoryCeilingMib} << 20;
  constexpr double usual_ms = static_cast<double>(kWebProcessMemoryWatch.count());
  if (resident >= ceiling) return kWebProcessMemoryWatchSoonest;
  if (!(grown_per_second > 0)) return kWebProcessMemoryWatch;
  const double ms = std::min(static_cast<double>(ceiling - resident) / grown_per_second * 1000 / 2, usual_ms);
  return std::max(std::chrono::milliseconds(static_cast<long long>(ms)), kWebProcessMemoryWatchSoonest);
}

// What one origin may store (IndexedDB, Cache API, file system), the tenant's site included; the
// engine gives an origin framed by a page a tenth of it. Past it, the page's write fails with
// QuotaExceededError.
inline constexpr std::uint64_t kOriginStorageBytes = std::uint64_t{256} << 20;
// What the pages' data and cache folders hold in all, the tenant's site, the pairing page and the HTTP
// cache included, at each start: past it, what framed origins stored goes, least recently written first.
inline constexpr std::uint64_t kSiteDataBytes = std::uint64_t{1} << 30;

}  // namespace kurlo::shell::limits
