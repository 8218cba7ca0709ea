// Site data. The engine's default gives every origin 1 GiB, and a tenth of that to every origin a page
// frames, in as many origins as a page cares to frame, kept across restarts. The shell gives each origin
// a quota of its own (limits::kOriginStorageBytes), a framed origin a tenth of it, and the HTTP cache
// the engine's size for a single site. The engine's own total is not used: it evicts whole sites that no
// page holds open, least recently written first (the pairing page's stored tenant among the first), and
// never the frames of the page that is open. The shell keeps the total itself: at each start, before the
// engine runs, it removes what framed origins stored, in every store, least recently written first,
// while the folders hold more than limits::kSiteDataBytes (docs/page-budget.md).
//
// Where the engine keeps what an origin stores while a page of another origin frames it:
//   <cache>/CacheStorage/<hash>/            Cache API, one folder per pair, its "origin" file naming both
//   <data>/storage/<top hash>/<hash>/       the engine's per-origin folder, named like the page's own
//                                           where the two are the same
//   <data>/databases/indexeddb/v1/<top>/<origin>/   IndexedDB, named by origin identifiers
//   <data>/serviceworkers/                 registrations in one database (origin, top origin, scope),
//                                           their scripts in Scripts/V1/<hash of top>/<hash of scope>
// A framed origin's local storage lives only as long as the page. The scripts' folder names are the
// SHA-256 of the salt kept beside them and the address, in unpadded URL-safe base64.
#include "shell/site_data.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "common/diagnostics.hpp"
#include "shell/app_inner.hpp"
#include "shell/c_deleter.hpp"
#include "shell/engine_limits.hpp"

namespace kurlo::shell {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

namespace fs = std::filesystem;

using Database = std::unique_ptr<sqlite3, CDeleter<sqlite3, sqlite3_close>>;
using Statement = std::unique_ptr<sqlite3_stmt, CDeleter<sqlite3_stmt, sqlite3_finalize>>;

struct Measure {
  std::uint64_t bytes = 0;
  fs::file_time_type written = fs::file_time_type::min();
};

// The bytes under `folder` as `du --bytes` counts them (files and folders, the folder itself included)
// and when the newest file was written; links are not followed (the engine makes none).
Measure measure(const fs::path& folder) {
  Measure m;
  auto count = [&](const fs::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) m.bytes += static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode)) return;
    m.bytes += static_cast<std::uint64_t>(st.st_size);
    std::error_code ec;
    if (auto at = fs::last_write_time(path, ec); !ec) m.written = std::max(m.written, at);
  };
  count(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    count(it->path());
  return m;
}

// A folder the engine keeps for one origin, as it was measured.
struct Folder {
  fs::path path;
  std::uint64_t bytes = 0;
};

// A service-worker registration: its row in the registrations database, and its scripts' folder.
struct Registration {
  fs::path database;
  std::string key;
  std::optional<Folder> scripts;
};

// What one origin stored while framed by one top-level origin, in every store.
struct Framed {
  std::vector<Folder> folders;
  std::vector<Registration> registrations;
  std::uint64_t bytes = 0;
  fs::file_time_type written = fs::file_time_type::min();

  Folder measured(const fs::path& path) {
    const auto m = measure(path);
    bytes += m.bytes;
    written = std::max(written, m.written);
    return {path, m.bytes};
  }
  void add(const fs::path& path) { folders.push_back(measured(path)); }
};

// Keyed by (top origin, framed origin) as "scheme://host[:port]".
using FramedMap = std::map<std::pair<std::string, std::string>, Framed>;

// An origin as the engine writes it into an "origin" file: scheme and host as length-prefixed texts
// (Latin-1 or UTF-16), then the port if there is one.
class OriginReader {
 public:
  explicit OriginReader(std::string bytes) : bytes_(std::move(bytes)) {}

  std::optional<std::string> origin() {
    auto scheme = text();
    auto host = scheme ? text() : std::nullopt;
    auto has_port = host ? byte() : std::nullopt;
    if (!has_port || *has_port > 1) return std::nullopt;
    std::string out = *scheme + "://" + *host;
    if (*has_port) {
      auto lo = byte();
      auto hi = lo ? byte() : std::nullopt;
      if (!hi) return std::nullopt;
      out += ":" + std::to_string(*lo | (*hi << 8));
    }
    return out;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::optional<unsigned> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::optional<std::string> text() {
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
      auto b = byte();
      if (!b) return std::nullopt;
      length |= *b << (8 * i);
    }
    auto latin1 = byte();
    if (!latin1 || *latin1 > 1) return std::nullopt;
    const std::size_t size = *latin1 ? length : std::size_t{length} * 2;
    if (size > bytes_.size() - at_) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      // Schemes and hosts are ASCII once the engine has them; anything else only has to stay distinct.
      const unsigned c = *latin1 ? static_cast<unsigned char>(bytes_[at_ + i])
                                 : static_cast<unsigned char>(bytes_[at_ + 2 * i]) |
                                       static_cast<unsigned char>(bytes_[at_ + 2 * i + 1]) << 8;
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "%%u%04X", c);
        out += escaped;
      }
    }
    at_ += size;
    return out;
  }

  std::string bytes_;
  std::size_t at_ = 0;
};

// The first `most` bytes of `file`: a file longer is none the engine writes there.
std::string read_small_file(const fs::path& file, std::size_t most) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(most, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The (top, framed) pair an "origin" file names; nothing when it cannot be read.
std::optional<std::pair<std::string, std::string>> read_origin_file(const fs::path& file) {
  OriginReader reader(read_small_file(file, 4096));
  auto top = reader.origin();
  auto origin = top ? reader.origin() : std::nullopt;
  if (!origin || !reader.done()) return std::nullopt;
  return std::pair{*top, *origin};
}

// "https_host_0" (the engine's origin identifier, 0 for the scheme's own port) as "https://host".
std::optional<std::string> origin_from_identifier(const std::string& id) {
  const auto first = id.find('_');
  const auto last = id.rfind('_');
  if (first == std::string::npos || last <= first + 1) return std::nullopt;
  const std::string port = id.substr(last + 1);
  if (port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::string out = id.substr(0, first) + "://" + id.substr(first + 1, last - first - 1);
  if (port != "0") out += ":" + port;
  return out;
}

// The engine's name for `text` in a folder whose salt is `salt`.
std::string salted_name(const std::string& salt, const std::string& text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_hash_sha256_final(&state, digest.data());
  std::array<char,
             sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)>
      name{};
  sodium_bin2base64(name.data(), name.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return name.data();
}

// Calls `f` with each entry of `folder` (sub-folders only, with `folders`), links left out.
template <class F>
void each_entry(const fs::path& folder, bool folders, F&& f) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code inner;
    if (it->is_symlink(inner) || (folders && !it->is_directory(inner))) continue;
    f(it->path());
  }
}
template <class F>
void each_folder(const fs::path& folder, F&& f) {
  each_entry(folder, true, std::forward<F>(f));
}

void find_cache_storage(const fs::path& cache_dir, FramedMap& framed) {
  each_folder(cache_dir / "CacheStorage", [&](const fs::path& partition) {
    auto pair = read_origin_file(partition / "origin");
    if (pair && pair->first != pair->second) framed[*pair].add(partition);
  });
}

void find_storage(const fs::path& data_dir, FramedMap& framed) {
  each_folder(data_dir / "storage", [&](const fs::path& top) {
    each_folder(top, [&](const fs::path& origin) {
      if (origin.filename() == top.filename()) return;
      // Without a readable "origin" file the folder still is a framed origin's, on its own.
      auto pair = read_origin_file(origin / "origin");
      framed[pair ? *pair : std::pair{top.string(), origin.string()}].add(origin);
    });
  });
}

void find_indexed_db(const fs::path& data_dir, FramedMap& framed) {
  each_folder(data_dir / "databases" / "indexeddb" / "v1", [&](const fs::path& top_folder) {
    const auto top = origin_from_identifier(top_folder.filename().string());
    if (!top) return;
    // Beside the framed origins' folders lie the page's own databases, named by hashes.
    each_folder(top_folder, [&](const fs::path& origin_folder) {
      const auto origin = origin_from_identifier(origin_folder.filename().string());
      if (origin && *origin != *top) framed[{*top, *origin}].add(origin_folder);
    });
  });
}

Database open_database(const fs::path& file) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return nullptr;
  return db;
}

void find_service_workers(const fs::path& data_dir, FramedMap& framed) {
  const fs::path folder = data_dir / "serviceworkers";
  const fs::path scripts = folder / "Scripts" / "V1";
  const std::string salt = read_small_file(scripts / "salt", 64);
  each_entry(folder, false, [&](const fs::path& file) {
    const std::string name = file.filename().string();
    if (!name.starts_with("ServiceWorkerRegistrations-") || !name.ends_with(".sqlite3")) return;
    auto db = open_database(file);
    sqlite3_stmt* raw = nullptr;
    if (!db || sqlite3_prepare_v2(db.get(), "SELECT key, origin, topOrigin, scopeURL FROM Records", -1, &raw,
                                  nullptr) != SQLITE_OK)
      return;
    Statement rows(raw);
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
      auto column = [&](int i) {
        const auto* text = sqlite3_column_text(rows.get(), i);
        return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
      };
      const std::string origin = column(1);
      const auto top = origin_from_identifier(column(2));
      if (!top || origin.empty() || origin == *top) continue;
      auto& f = framed[{*top, origin}];
      Registration r{file, column(0), std::nullopt};
      // The scope is kept as a path of the origin; the scripts' folder is named by the whole address.
      std::string scope = column(3);
      if (!scope.starts_with(origin)) scope = origin + scope;
      const fs::path scripts_folder = scripts / salted_name(salt, *top) / salted_name(salt, scope);
      std::error_code ec;
      if (!salt.empty() && fs::is_directory(scripts_folder, ec)) r.scripts = f.measured(scripts_folder);
      f.registrations.push_back(std::move(r));
    }
  });
}

bool remove_registration(const fs::path& database, const std::string& key) {
  auto db = open_database(database);
  sqlite3_stmt* raw = nullptr;
  if (!db ||
      sqlite3_prepare_v2(db.get(), "DELETE FROM Records WHERE key = ?", -1, &raw, nullptr) != SQLITE_OK)
    return false;
  Statement remove(raw);
  sqlite3_bind_text(remove.get(), 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  return sqlite3_step(remove.get()) == SQLITE_DONE;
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
  if (held <= total || sodium_init() < 0) return held;
  FramedMap found;
  find_cache_storage(cache_dir, found);
  find_storage(data_dir, found);
  find_indexed_db(data_dir, found);
  find_service_workers(data_dir, found);
  std::vector<Framed*> framed;
  for (auto& [pair, f] : found) framed.push_back(&f);
  std::ranges::stable_sort(framed, {}, &Framed::written);
  std::size_t removed = 0;
  const std::uint64_t before = held;
  for (Framed* f : framed) {
    if (held <= total) break;
    bool any = false;
    auto remove = [&](const Folder& folder) {
      std::error_code gone;
      fs::remove_all(folder.path, gone);
      if (gone) return;
      held -= std::min(held, folder.bytes);
      any = true;
    };
    // A registration goes before its scripts, so that the engine never finds one without the other.
    for (const auto& r : f->registrations) {
      if (!remove_registration(r.database, r.key)) continue;
      any = true;
      if (r.scripts) remove(*r.scripts);
    }
    for (const auto& folder : f->folders) remove(folder);
    if (any) ++removed;
  }
  if (removed)
    diag::print("datos de sitios: %llu MiB, más de %llu MiB; se borraron los de %zu orígenes enmarcados\n",
                static_cast<unsigned long long>(before >> 20), static_cast<unsigned long long>(total >> 20),
                removed);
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
    diag::print("no se pudo medir el volumen de %s: cada origen guarda hasta 1 GiB\n", data_dir.c_str());
    return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  return webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                         cache_dir.c_str(), "origin-storage-ratio",
                                         storage_ratio(limits::kOriginStorageBytes, *capacity), nullptr);
}

}  // namespace kurlo::shell
