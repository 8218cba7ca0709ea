// Site data. The engine's default gives every origin 1 GiB, and a tenth of that to every origin a page
// frames, in as many origins as a page cares to frame, kept across restarts. The shell gives each origin
// a quota of its own (limits::kOriginStorageBytes), a framed origin a tenth of it, and the HTTP cache
// the engine's size for a single site. It sets no total: the engine meets a total by evicting the least
// recently written sites that no page holds open, the pairing page's stored tenant first, and never the
// frames of the page that is open (docs/page-budget.md).
#include "shell/site_data.hpp"

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>

#include "shell/app_inner.hpp"
#include "shell/engine_limits.hpp"

namespace kurlo::shell {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

}  // namespace

double storage_ratio(std::uint64_t bytes, std::uint64_t capacity) {
  const std::uint64_t rounded = (capacity + kGiB - 1) / kGiB * kGiB;
  return rounded == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(rounded);
}

std::optional<std::uint64_t> volume_capacity(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
  struct statvfs volume {};
  if (statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
}

WebKitWebsiteDataManager* website_data_manager(const std::string& data_dir, const std::string& cache_dir) {
  // The engine measures the folder where it keeps each origin's storage.
  const auto capacity = volume_capacity((std::filesystem::path(data_dir) / "storage").string());
  if (!capacity) {
    std::fprintf(stderr, "no se pudo medir el volumen de %s: cada origen guarda hasta 1 GiB\n",
                 data_dir.c_str());
    return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache_dir.c_str(), "origin-storage-ratio",
                                         storage_ratio(limits::kOriginStorageBytes, *capacity), nullptr);
}

}  // namespace kurlo::shell
