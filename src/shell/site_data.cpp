// Site data. The engine's default gives every origin 1 GiB, and a tenth of that to every origin a page
// frames, in as many origins as a page cares to frame, kept across restarts. The shell gives each origin
// a quota of its own (limits::kOriginStorageBytes), a framed origin a tenth of it, and the HTTP cache
// the engine's size for a single site. The engine's own total is not used: it evicts whole sites that no
// page holds open, least recently written first (the pairing page's stored tenant among the first), and
// never the frames of the page that is open. The shell keeps the total itself: at each start, before the
// engine runs, it removes what framed origins stored, least recently written first, while the folders
// hold more than limits::kSiteDataBytes (docs/page-budget.md).
#include "shell/site_data.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/diagnostics.hpp"
#include "shell/app_inner.hpp"
#include "shell/engine_limits.hpp"

namespace kurlo::shell {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

namespace fs = std::filesystem;

struct Partition {
  fs::path folder;
  std::uint64_t bytes = 0;
  fs::file_time_type written = fs::file_time_type::min();
};

// The bytes of the files under `folder` and when the newest of them was written; links are not
// followed (the engine makes none).
Partition measure(const fs::path& folder) {
  Partition p{folder};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (auto size = it->file_size(ec); !ec) p.bytes += size;
    if (auto at = it->last_write_time(ec); !ec) p.written = std::max(p.written, at);
  }
  return p;
}

// Whether this process is the only shell on the folder, for as long as it runs: another one's engine
// may be writing there.
bool only_user_of(const std::string& data_dir) {
  if (g_mkdir_with_parents(data_dir.c_str(), 0700) != 0) return false;
  const int fd = open((fs::path(data_dir) / "site-data.flock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held, with the descriptor, until the process ends
  close(fd);
  return false;
}

}  // namespace

std::uint64_t trim_site_data(const std::string& data_dir, const std::string& cache_dir, std::uint64_t total) {
  std::uint64_t held = measure(data_dir).bytes + measure(cache_dir).bytes;
  if (held <= total) return held;
  // The engine keeps an origin's data in storage/<top>/<origin>, each name a salted hash: the page's
  // own origin where the two are the same, an origin it framed where they differ.
  std::vector<Partition> framed;
  std::error_code ec;
  for (const auto& top : fs::directory_iterator(fs::path(data_dir) / "storage", ec)) {
    if (!top.is_directory(ec) || top.is_symlink(ec)) continue;
    std::error_code inner;
    for (const auto& origin : fs::directory_iterator(top.path(), inner))
      if (origin.is_directory(inner) && !origin.is_symlink(inner) && origin.path().filename() != top.path().filename())
        framed.push_back(measure(origin.path()));
  }
  std::ranges::sort(framed, {}, &Partition::written);
  std::size_t removed = 0;
  const std::uint64_t before = held;
  for (const auto& p : framed) {
    if (held <= total) break;
    std::error_code gone;
    fs::remove_all(p.folder, gone);
    if (gone) continue;
    held -= std::min(held, p.bytes);
    ++removed;
  }
  if (removed)
    diag::print("datos de sitios: %llu MiB, más de %llu MiB; se borraron los de %zu orígenes enmarcados\n",
                 static_cast<unsigned long long>(before >> 20), static_cast<unsigned long long>(total >> 20), removed);
  return held;
}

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
  if (only_user_of(data_dir)) trim_site_data(data_dir, cache_dir, limits::kSiteDataBytes);
  // The engine measures the folder where it keeps each origin's storage.
  const auto capacity = volume_capacity((std::filesystem::path(data_dir) / "storage").string());
  if (!capacity) {
    diag::print("no se pudo medir el volumen de %s: cada origen guarda hasta 1 GiB\n",
                 data_dir.c_str());
    return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache_dir.c_str(), "origin-storage-ratio",
                                         storage_ratio(limits::kOriginStorageBytes, *capacity), nullptr);
}

}  // namespace kurlo::shell
