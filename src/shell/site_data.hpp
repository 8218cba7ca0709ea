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

// Keeps the pages' data and cache folders within `total` bytes before the engine uses them: removes
// what origins framed by a page stored, from every store at once (Cache API, IndexedDB, service
// workers, the engine's per-origin folders), least recently written first, while they hold more (the
// pages' own origins and the HTTP cache keep theirs). Answers the bytes they hold then.
std::uint64_t trim_site_data(const std::string& data_dir, const std::string& cache_dir, std::uint64_t total);

// The size of the volume that holds `folder`, made first if need be; nothing when the system cannot
// tell.
std::optional<std::uint64_t> volume_capacity(const std::string& folder);

}  // namespace kurlo::shell
