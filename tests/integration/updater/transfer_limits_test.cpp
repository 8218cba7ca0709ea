// The updater's HTTPS transfers against a loopback server that answers too much, without end or
// not at all: each is cut off by its limit, never held without bound.
#include <gtest/gtest.h>

#include "shell/updater/http.hpp"
#include "support/https_server.hpp"

namespace kurlo::shell::updater::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSmall = 64 * 1024;

TEST(UpdateTransferLimits, BodiesAreBoundWhileTheyArrive) {
  struct Case {
    const char* name;
    Json answer;
    bool accepted;
  };
  const std::string exact(kSmall, 'a'), over(kSmall + 1, 'a');
  const Case cases[] = {
      {"announced, at the limit", {{"body", exact}}, true},
      {"unannounced, at the limit", {{"body", exact}, {"no_length", true}}, true},
      // Nothing but the head comes: only the announced length can refuse it.
      {"announced above the limit", {{"length", kSmall + 1}, {"body_bytes", 0}, {"stall", 3600}}, false},
      {"announced far above the limit",
       {{"length", "99999999999999"}, {"body_bytes", 0}, {"stall", 3600}},
       false},
      {"unannounced, one byte too many", {{"body", over}, {"no_length", true}}, false},
      {"chunked zeros without end", {{"zeros", true}}, false},
      {"error status with zeros without end", {{"status", 500}, {"zeros", true}}, false},
  };
  for (const auto& c : cases) {
    Json route = c.answer;
    route["path"] = "/x";
    test::HttpsServer server(Json{{"routes", {route}}});
    const std::string url = server.base_url() + "/x";
    // The time-out only keeps a failing case from hanging; no case should come near it.
    auto r = https_get(url, 120s, "application/octet-stream", "t/1", Limits{kSmall, 0, 0s});
    if (c.accepted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body.size(), kSmall) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "the answer of " + url + " is larger than 65536 bytes") << c.name;
    }
  }
}

TEST(UpdateTransferLimits, AStalledServerEndsByTheLowSpeedLimit) {
  const Json stalls[] = {
      {{"head_delay", 3600}},
      {{"body", "0123456789"}, {"body_bytes", 4}, {"stall", 3600}},
  };
  for (const auto& stall : stalls) {
    Json route = stall;
    route["path"] = "/x";
    test::HttpsServer server(Json{{"routes", {route}}});
    const std::string url = server.base_url() + "/x";
    // No time-out of the whole transfer: only the low-speed limit can end it.
    auto r = https_get(url, 0ms, "application/octet-stream", "t/1", Limits{kSmall, kLowSpeedBytes, 1s});
    ASSERT_FALSE(r) << stall.dump();
    EXPECT_TRUE(r.error().starts_with("request to " + url + " failed: ")) << r.error();
    EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace kurlo::shell::updater::detail
