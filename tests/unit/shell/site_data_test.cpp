#include "shell/site_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "shell/engine_limits.hpp"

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
  const std::string folder = ::testing::TempDir() + "site-data-test/a/b";
  const auto capacity = volume_capacity(folder);
  ASSERT_TRUE(capacity.has_value());
  EXPECT_GT(*capacity, 0u);
  EXPECT_FALSE(volume_capacity("/proc/self/status/x").has_value());
}

}  // namespace
}  // namespace kurlo::shell
