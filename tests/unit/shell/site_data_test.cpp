#include "shell/site_data.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/engine_limits.hpp"
#include "support/scratch_dir.hpp"

namespace kurlo::shell {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The engine rounds the volume's size up to whole GiB, multiplies by the ratio and rounds the quota
// up to a whole byte: that must come back to exactly the quota the shell chose, on any volume.
TEST(StorageRatio, GivesTheChosenQuotaOnEveryVolumeSize) {
  const std::vector<std::uint64_t> capacities = {
      1,
      kGiB - 1,
      kGiB,
      kGiB + 1,
      16 * kGiB,
      252ull * 1000 * 1000 * 1000,
      100 * kGiB + 4096,
      2ull << 40,
      (std::uint64_t{1} << 50) + 12345,
  };
  for (auto capacity : capacities) {
    const std::uint64_t rounded = (capacity + kGiB - 1) / kGiB * kGiB;
    const double ratio = storage_ratio(limits::kOriginStorageBytes, capacity);
    EXPECT_GT(ratio, 0.0) << capacity;
    EXPECT_LE(ratio, 1.0) << capacity;
    EXPECT_EQ(static_cast<std::uint64_t>(std::ceil(ratio * static_cast<double>(rounded))),
              limits::kOriginStorageBytes)
        << capacity;
  }
  EXPECT_EQ(storage_ratio(limits::kOriginStorageBytes, 0), 0.0);
}

TEST(VolumeCapacity, MakesTheFolderAndMeasuresItsVolume) {
  const test::ScratchDir scratch("kurlo-volume");
  const auto capacity = volume_capacity((scratch / "a/b").string());
  ASSERT_TRUE(capacity.has_value());
  EXPECT_GT(*capacity, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "a/b"));
  EXPECT_FALSE(volume_capacity("/proc/self/status/x").has_value());
}

namespace fs = std::filesystem;

// A file of `kib` KiB at `path`, last written `age` ago.
void write_file(const fs::path& path, std::size_t kib, std::chrono::hours age) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(kib * 1024, 'x');
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// The engine's own records (origin files, salts), written when an origin first stored: long ago.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1000));
}

// An origin as the engine writes it into an "origin" file.
std::string origin_record(const std::string& scheme, const std::string& host, int port = -1) {
  auto text = [](const std::string& t) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((t.size() >> (8 * i)) & 0xff);
    return out + '\1' + t;
  };
  std::string out = text(scheme) + text(host);
  if (port < 0) return out + '\0';
  return out + '\1' + static_cast<char>(port & 0xff) + static_cast<char>(port >> 8);
}

void sql(sqlite3* db, const std::string& statement) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
}

// The engine's layout, with names and the salt as the engine wrote them for these origins. The tenant
// T (t1.pos.tendalo.localhost) framed o1..o4: o1 stored in the Cache API and registered a service
// worker, o2 in the Cache API and the engine's per-origin folder, o3 in IndexedDB, o4 (on port 8443)
// in the Cache API. T stores in every store; the pairing page P keeps its local storage; the HTTP cache
// holds some; a Cache API folder with an unreadable "origin" file is nobody's to remove.
struct SiteDataTrim : ::testing::Test {
  test::ScratchDir scratch{"site-data-trim"};
  fs::path home = scratch / "home";
  fs::path data = home / "data";
  fs::path cache = home / "cache";
  fs::path scripts = data / "serviceworkers/Scripts/V1";
  fs::path registrations = data / "serviceworkers/ServiceWorkerRegistrations-8.sqlite3";
  static constexpr const char* kTenant = "t1.pos.tendalo.localhost";
  // The engine's salted names for T, and for the scopes of T's and o1's service workers.
  static constexpr const char* kTenantName = "-5p_d0S1Ruq5Nxv54m-Szs4iBKKRD_we0TXvfegTx5s";
  static constexpr const char* kTenantScope = "7g1XqJhBmTGIQ-9PlCjD3Yqf7c2DT7dHQlE8W2VqOKM";
  static constexpr const char* kO1Scope = "_yP_vt5v5w0p9-W0UnBe0bYg-gc3g8fXpenASjTiktw";

  void cache_storage(const std::string& folder, const std::string& origin, std::size_t kib, int hours,
                     int port = -1) {
    write_bytes(cache / "CacheStorage" / folder / "origin",
                origin_record("https", kTenant) + origin_record("https", origin, port));
    write_file(cache / "CacheStorage" / folder / "Version 16/Records/a/b/c-blob", kib,
               std::chrono::hours(hours));
  }

  void SetUp() override {
    fs::remove_all(home);
    write_bytes(cache / "CacheStorage/salt", "12345678");
    cache_storage("AAAA", kTenant, 400, 300);
    cache_storage("B001", "o1.pos.tendalo.localhost", 100, 2);
    cache_storage("B002", "o2.pos.tendalo.localhost", 100, 30);
    cache_storage("B004", "o4.pos.tendalo.localhost", 10, 20, 8443);
    write_bytes(cache / "CacheStorage/BAD0/origin", std::string("\5\0\0\0\1https\x30\0\0\0", 14));
    write_file(cache / "CacheStorage/BAD0/Version 16/Records/a/b/c-blob", 30, std::chrono::hours(1000));
    write_file(cache / "WebKitCache/Version 17/Blobs/a", 50, std::chrono::hours(0));

    write_bytes(data / "storage/T/T/origin",
                origin_record("https", kTenant) + origin_record("https", kTenant));
    write_bytes(data / "storage/T/O2/origin",
                origin_record("https", kTenant) + origin_record("https", "o2.pos.tendalo.localhost"));
    write_file(data / "storage/T/O2/CacheStorage/a", 10, std::chrono::hours(1));  // o2 last written 1 h ago
    write_bytes(data / "storage/P/P/origin",
                origin_record("kurlo", "pos.localhost") + origin_record("kurlo", "pos.localhost"));
    write_file(data / "localstorage/kurlo_pos.localhost_0.localstorage", 20, std::chrono::hours(900));
    write_file(data / "localstorage/https_t1.pos.tendalo.localhost_0.localstorage", 20,
               std::chrono::hours(300));

    const fs::path idb = data / "databases/indexeddb/v1/https_t1.pos.tendalo.localhost_0";
    write_file(idb / "7BDC25D1694EF984782A16F6F1710C1C6BC83BA7A131B515BAF532BEA021D011/IndexedDB.sqlite3", 20,
               std::chrono::hours(300));
    write_file(idb / "https_o3.pos.tendalo.localhost_0/0A1B/IndexedDB.sqlite3", 100, std::chrono::hours(10));

    write_bytes(scripts / "salt", std::string("\x7c\x02\xf6\x23\xac\x5b\x3f\x4a", 8));
    write_file(scripts / kTenantName / kTenantScope / "s", 30, std::chrono::hours(400));
    write_file(scripts / kTenantName / kO1Scope / "s", 50, std::chrono::hours(5));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(registrations.c_str(), &db), SQLITE_OK);
    sql(db,
        "CREATE TABLE Records(key TEXT NOT NULL UNIQUE, origin TEXT NOT NULL, scopeURL TEXT NOT NULL, "
        "topOrigin TEXT NOT NULL, scriptURL TEXT NOT NULL)");
    for (const char* origin : {"t1", "o1"})
      sql(db, std::string("INSERT INTO Records VALUES('https_t1.pos.tendalo.localhost__https://") + origin +
                  ".pos.tendalo.localhost/', 'https://" + origin +
                  ".pos.tendalo.localhost', '/', 'https_t1.pos.tendalo.localhost_0', 'https://" + origin +
                  ".pos.tendalo.localhost/sw.js')");
    sqlite3_close(db);
  }

  std::vector<std::string> registered() const {
    std::vector<std::string> origins;
    sqlite3* db = nullptr;
    sqlite3_open(registrations.c_str(), &db);
    sqlite3_exec(
        db, "SELECT origin FROM Records ORDER BY origin",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(values[0]);
          return 0;
        },
        &origins, nullptr);
    sqlite3_close(db);
    return origins;
  }

  // Which of the framed origins' stores are still there.
  std::vector<std::string> left() const {
    const std::vector<std::pair<std::string, fs::path>> places = {
        {"o1 cache", cache / "CacheStorage/B001"},
        {"o1 scripts", scripts / kTenantName / kO1Scope},
        {"o2 cache", cache / "CacheStorage/B002"},
        {"o2 storage", data / "storage/T/O2"},
        {"o3 idb",
         data / "databases/indexeddb/v1/https_t1.pos.tendalo.localhost_0/https_o3.pos.tendalo.localhost_0"},
        {"o4 cache", cache / "CacheStorage/B004"},
    };
    std::vector<std::string> names;
    for (const auto& [name, place] : places)
      if (fs::exists(place)) names.push_back(name);
    return names;
  }

  // The bytes under `folders` as `du --bytes` counts them.
  static std::uint64_t du(const std::vector<fs::path>& folders) {
    std::uint64_t bytes = 0;
    for (const auto& folder : folders) {
      bytes += dir_size(folder);
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        bytes += entry.is_directory() ? dir_size(entry.path()) : entry.file_size();
    }
    return bytes;
  }
  static std::uint64_t dir_size(const fs::path& folder) {
    struct stat st {};
    return lstat(folder.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  std::uint64_t held() const { return du({data, cache}); }
};

// What goes, for totals from over what the folders hold down to nothing: the framed origins' data in
// every store, a whole origin at a time and least recently written first (o4, o3, o1, o2), only as
// much as needed; never the tenant's, the pairing page's, the HTTP cache or what cannot be told apart.
TEST_F(SiteDataTrim, RemovesFramedOriginsFromEveryStoreLeastRecentlyWrittenFirst) {
  const std::uint64_t all = held();
  const std::uint64_t o4 = du({cache / "CacheStorage/B004"});
  const std::uint64_t o3 =
      du({data / "databases/indexeddb/v1/https_t1.pos.tendalo.localhost_0/https_o3.pos.tendalo.localhost_0"});
  const std::uint64_t o1 = du({cache / "CacheStorage/B001", scripts / kTenantName / kO1Scope});
  const std::uint64_t o2 = du({cache / "CacheStorage/B002", data / "storage/T/O2"});
  struct Case {
    std::uint64_t total;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {all, {"o1 cache", "o1 scripts", "o2 cache", "o2 storage", "o3 idb", "o4 cache"}},
      {all - 1, {"o1 cache", "o1 scripts", "o2 cache", "o2 storage", "o3 idb"}},  // o4, written 20 h ago
      {all - o4, {"o1 cache", "o1 scripts", "o2 cache", "o2 storage", "o3 idb"}},
      {all - o4 - 1, {"o1 cache", "o1 scripts", "o2 cache", "o2 storage"}},  // then o3 (10 h)
      {all - o4 - o3 - 1, {"o2 cache", "o2 storage"}},  // then o1 (2 h ago, its script 5 h ago)
      {all - o4 - o3 - o1 - o2, {}},
      {1, {}},  // over still: the rest is the pages' own
  };
  for (const auto& c : cases) {
    SetUp();
    const auto trimmed = trim_site_data(data.string(), cache.string(), c.total);
    EXPECT_EQ(left(), c.left) << c.total;
    EXPECT_EQ(trimmed, held()) << c.total;
    const bool o1 = std::ranges::find(c.left, "o1 cache") != c.left.end();
    std::vector<std::string> registrations = {"https://t1.pos.tendalo.localhost"};
    if (o1) registrations.insert(registrations.begin(), "https://o1.pos.tendalo.localhost");
    EXPECT_EQ(registered(), registrations) << c.total;
    for (const fs::path& own :
         {cache / "CacheStorage/AAAA/Version 16", cache / "CacheStorage/BAD0/Version 16",
          cache / "WebKitCache", data / "storage/T/T", data / "storage/P/P",
          data / "localstorage/kurlo_pos.localhost_0.localstorage",
          data / "localstorage/https_t1.pos.tendalo.localhost_0.localstorage",
          scripts / kTenantName / kTenantScope,
          data / "databases/indexeddb/v1/https_t1.pos.tendalo.localhost_0/"
                 "7BDC25D1694EF984782A16F6F1710C1C6BC83BA7A131B515BAF532BEA021D011"})
      EXPECT_TRUE(fs::exists(own)) << own << " after a trim to " << c.total;
  }
}

}  // namespace
}  // namespace kurlo::shell
