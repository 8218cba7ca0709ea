// What the engine keeps on disk for the pages: the storage of each origin and the HTTP cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kurlo::shell {

// The engine takes an origin's storage quota as a ratio of the size of the volume that holds its
// storage folder, rounded up to whole GiB; this is the ratio that gives `bytes` on a volume of
// `capacity` bytes.
double storage_ratio(std::uint64_t bytes, std::uint64_t capacity);

// The size of the volume that holds `folder`, made first if need be; nothing when the system cannot
// tell.
std::optional<std::uint64_t> volume_capacity(const std::string& folder);

}  // namespace kurlo::shell
