#include "shell/site_data.hpp"

#include <gtest/gtest.h>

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

// The engine's layout: storage/<top>/<origin>, the same name for a page's own origin. The tenant (T)
// framed three origins; the pairing page (P) stores a little; the HTTP cache holds some.
struct SiteDataTrim : ::testing::Test {
  fs::path home = fs::path(::testing::TempDir()) / "site-data-trim";
  fs::path data = home / "data";
  fs::path cache = home / "cache";

  void SetUp() override {
    fs::remove_all(home);
    write_file(data / "storage/T/T/CacheStorage/a", 400, std::chrono::hours(300));
    write_file(data / "storage/T/F1/CacheStorage/a", 100, std::chrono::hours(2));
    write_file(data / "storage/T/F2/CacheStorage/a", 100, std::chrono::hours(30));
    write_file(data / "storage/T/F2/CacheStorage/b", 10, std::chrono::hours(1));  // F2 last written 1 h ago
    write_file(data / "storage/T/F3/IndexedDB/a", 100, std::chrono::hours(10));
    write_file(data / "storage/P/P/LocalStorage/localstorage.sqlite3", 20, std::chrono::hours(900));
    write_file(cache / "WebKitCache/Version 17/Blobs/a", 50, std::chrono::hours(0));
  }
  void TearDown() override { fs::remove_all(home); }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const char* name : {"T/T", "T/F1", "T/F2", "T/F3", "P/P"})
      if (fs::exists(data / "storage" / name)) names.emplace_back(name);
    return names;
  }
};

// What goes, for a total over, at, or far under what the folders hold (780 KiB): the framed origins'
// data, least recently written first, only as much as needed; never a page's own origin.
TEST_F(SiteDataTrim, RemovesFramedOriginsLeastRecentlyWrittenFirst) {
  struct Case {
    std::uint64_t total_kib;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {780, {"T/T", "T/F1", "T/F2", "T/F3", "P/P"}},
      {779, {"T/T", "T/F1", "T/F2", "P/P"}},  // F3, written 10 h ago, first
      {600, {"T/T", "T/F2", "P/P"}},          // then F1 (2 h ago); F2 was written 1 h ago
      {470, {"T/T", "P/P"}},
      {1, {"T/T", "P/P"}},  // over still: the pages' own data stays
  };
  for (const auto& c : cases) {
    SetUp();
    const auto held = trim_site_data(data.string(), cache.string(), c.total_kib * 1024);
    EXPECT_EQ(left(), c.left) << c.total_kib << " KiB";
    std::uint64_t kib = 50;
    for (const auto& name : left()) kib += name == "T/T" ? 400 : name == "P/P" ? 20 : name == "T/F2" ? 110 : 100;
    EXPECT_EQ(held, kib * 1024) << c.total_kib << " KiB";
  }
}

}  // namespace
}  // namespace kurlo::shell
