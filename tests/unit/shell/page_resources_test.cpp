// The pages' resource budgets: each page has its own, and the pages of all windows share one that is
// smaller than three of them, so that three windows at their limits stay under the shell's ceiling.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

struct Blob : Resource {
  explicit Blob(std::uint64_t size) { bytes = size; }
};

// Three windows' pages over one shared total, as the shell keeps them.
struct ThreePages {
  std::uint32_t next_rid = 1;
  std::shared_ptr<std::uint64_t> all = std::make_shared<std::uint64_t>(0);
  Resources main{&next_rid, all}, customer{&next_rid, all}, menu{&next_rid, all};
};

std::string page_text(std::uint64_t needed, std::uint64_t left) {
  return "resource memory limit reached: " + std::to_string(needed) + " bytes are needed but only " +
         std::to_string(left) + " of this page's 268435456 bytes are left";
}
std::string shared_text(std::uint64_t needed, std::uint64_t left) {
  return "resource memory limit reached: " + std::to_string(needed) + " bytes are needed but only " +
         std::to_string(left) + " of the 402653184 bytes that the pages of all windows share are left";
}

TEST(PageResources, APageIsHeldToItsOwnLimitFirst) {
  ThreePages pages;
  ASSERT_TRUE(pages.main.add(std::make_shared<Blob>(200 * kMiB)));
  auto refused = pages.main.add(std::make_shared<Blob>(64 * kMiB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), page_text(64 * kMiB, 56 * kMiB));
  EXPECT_EQ(pages.main.bytes_left(), 56 * kMiB);
}

TEST(PageResources, ThePagesOfAllWindowsShareOneTotal) {
  ThreePages pages;
  ASSERT_TRUE(pages.main.add(std::make_shared<Blob>(256 * kMiB)));
  ASSERT_TRUE(pages.customer.add(std::make_shared<Blob>(100 * kMiB)));
  // The menu's page is far from its own limit, but only 28 MiB of the total are left.
  EXPECT_EQ(pages.menu.bytes_left(), 28 * kMiB);
  auto refused = pages.menu.add(std::make_shared<Blob>(64 * kMiB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), shared_text(64 * kMiB, 28 * kMiB));
  ASSERT_TRUE(pages.menu.add(std::make_shared<Blob>(28 * kMiB)));
  EXPECT_EQ(*pages.all, kMaxPagesResourceBytes);
}

TEST(PageResources, WhatAPageGivesBackReturnsToTheTotal) {
  ThreePages pages;
  auto rid = pages.main.add(std::make_shared<Blob>(256 * kMiB));
  ASSERT_TRUE(rid);
  ASSERT_TRUE(pages.customer.add(std::make_shared<Blob>(128 * kMiB)));
  EXPECT_EQ(pages.menu.bytes_left(), 0u);
  // A resource that grows is held to the same limits, and one that goes gives its bytes back.
  auto kept = pages.main.remove(*rid);
  EXPECT_EQ(pages.menu.bytes_left(), 0u) << "a resource still held elsewhere still counts";
  EXPECT_FALSE(resize_resource(*kept, 257 * kMiB));
  kept.reset();
  EXPECT_EQ(pages.menu.bytes_left(), 256 * kMiB);
  // A page whose table goes (another document) gives back what it held.
  {
    Resources gone{&pages.next_rid, pages.all};
    ASSERT_TRUE(gone.add(std::make_shared<Blob>(100 * kMiB)));
    EXPECT_EQ(pages.menu.bytes_left(), 156 * kMiB);
  }
  EXPECT_EQ(pages.menu.bytes_left(), 256 * kMiB);
}

TEST(PageResources, BytesHeldForWorkCountUntilTheyGo) {
  ThreePages pages;
  ASSERT_TRUE(pages.main.add(std::make_shared<Blob>(192 * kMiB)));
  auto decoding = pages.customer.hold(64 * kMiB);
  EXPECT_EQ(pages.customer.bytes_left(), 128 * kMiB);
  EXPECT_EQ(pages.menu.bytes_left(), 128 * kMiB);
  EXPECT_EQ(pages.menu.check_bytes(129 * kMiB).error(), shared_text(129 * kMiB, 128 * kMiB));
  decoding.reset();
  EXPECT_EQ(pages.menu.bytes_left(), 192 * kMiB);
}

}  // namespace
}  // namespace kurlo::shell::builtins
