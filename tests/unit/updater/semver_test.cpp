/*
 * Checks SemVer::parse and compare against semantic-versioning rules. It covers precedence
 * ordering with pre-release identifiers, build metadata that is ignored in comparison but kept in
 * the text, exact round-tripping of parsed text, and rejection of malformed input.
 */
#include <gtest/gtest.h>

#include "shell/context.hpp"

namespace kurlo::shell {
namespace {

TEST(SemVerTest, OrdersByPrecedence) {
  // Each version ranks below the next one.
  const char* ordered[] = {"0.3.3",         "0.3.4-alpha",
                           "0.3.4-alpha.1", "0.3.4-alpha.beta",
                           "0.3.4-beta",    "0.3.4-beta.2",
                           "0.3.4-beta.11", "0.3.4-rc.1",
                           "0.3.4",         "0.3.10",
                           "0.4.0",         "1.0.0",
                           "10.0.0",        "18446744073709551615.0.0"};
  // Only neighbouring pairs are compared, both ways round. For example, "0.3.4-beta.2" below
  // "0.3.4-beta.11" shows that numeric identifiers compare by value, and "alpha.1" below
  // "alpha.beta" shows that numeric ranks below alphanumeric.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
}

TEST(SemVerTest, BuildMetadataDoesNotCount) {
  auto a = SemVer::parse("1.2.3+build.7"), b = SemVer::parse("1.2.3");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare(*a, *b), 0);
  EXPECT_EQ(a->to_string(), "1.2.3+build.7");
}

TEST(SemVerTest, RoundTripsItsText) {
  for (const char* text : {"0.3.4", "1.0.0-rc.1", "2.0.0-x-y.3+meta-data.001", "0.0.0"}) {
    auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = SemVer::parse("0.3.4");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 4u);
}

TEST(SemVerTest, RefusesMalformedVersions) {
  // Refused forms include leading zeros, empty identifiers, surrounding whitespace, a "v" prefix,
  // and 18446744073709551616, which is one past the largest 64-bit unsigned value accepted by the
  // ordering test.
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        "1.2.3-a_b", "v1.2.3", "1.2.x", " 1.2.3", "1.2.3 ", "-1.2.3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace kurlo::shell
