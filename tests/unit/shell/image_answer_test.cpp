// image|rgba writes its answer as JSON text itself: the same text a JSON array of the values would
// give, at every size up to the largest image, and refused past the call's answer limit.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_inner.hpp"
#include "shell/page_call.hpp"

namespace kurlo::shell {
namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

Answer call(AppInner& app, const std::string& command, std::string_view json,
            std::size_t limit = limits::kAnswerBytes, std::span<const std::uint8_t> bytes = {}) {
  auto answer = std::make_shared<std::optional<Answer>>();
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = command;
  channel->answer_limit = limit;
  channel->send = [answer](bool ok, std::string text) { *answer = Answer{ok, std::move(text)}; };
  dispatch_call(app, command, "main", "kurlo://pos.localhost/", !bytes.empty(), json, bytes,
                Resolver(channel));
  // A decoded image is answered from the main loop once its helper is done.
  while (!*answer) g_main_context_iteration(nullptr, TRUE);
  return **answer;
}

// A PNG of one colour, made by the same library that decodes it.
std::vector<std::uint8_t> solid_png(int width, int height, guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

TEST(ImageAnswer, IsTheTextOfTheValuesArray) {
  auto app = std::make_shared<AppInner>();
  // Every number of digits, in two rows.
  const Json pixels = {0,   9, 10, 99,  100, 255, 1,   200, 7, 77, 177, 250,
                       255, 0, 0,  255, 3,   30,  130, 255, 8, 80, 180, 1};
  auto made = call(*app, "builtin:image|new", Json{{"rgba", pixels}, {"width", 3}, {"height", 2}}.dump());
  ASSERT_TRUE(made.ok) << made.text;
  auto rgba = call(*app, "builtin:image|rgba", R"({"rid":1})");
  ASSERT_TRUE(rgba.ok) << rgba.text;
  EXPECT_EQ(rgba.text, pixels.dump());

  // One byte short of the answer's length: refused before it is written.
  auto refused = call(*app, "builtin:image|rgba", R"({"rid":1})", pixels.dump().size() - 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            std::format("answer size limit reached: the answer of command `builtin:image|rgba` is "
                        "larger than {} bytes",
                        pixels.dump().size() - 1));
}

// Parts of many sizes, down to the smallest a writer is asked for: the numbers are never cut, and
// the parts put together are the whole text.
TEST(ImageAnswer, WrittenInPartsIsTheSameText) {
  auto app = std::make_shared<AppInner>();
  const auto png = solid_png(37, 11, 0x07a0ff10);
  ASSERT_TRUE(call(*app, "builtin:image|from_bytes", "{}", limits::kAnswerBytes, png).ok);
  const std::string whole = call(*app, "builtin:image|rgba", R"({"rid":1})").text;
  ASSERT_TRUE(whole.starts_with("[7,160,255,16,7,"));
  for (std::size_t part : {16u, 17u, 19u, 64u, 1000u, 4096u}) {
    std::string joined;
    std::size_t announced = 0;
    auto channel = std::make_shared<Resolver::Channel>();
    channel->command = "builtin:image|rgba";
    channel->send = [&joined](bool, std::string text) { joined = "sent whole: " + text; };
    channel->send_written = [&](std::size_t length, AnswerWriter writer) {
      announced = length;
      while (joined.size() < length) {
        const std::size_t before = joined.size();
        writer(joined, std::min(part, length - before));
        ASSERT_GT(joined.size(), before) << part;
        ASSERT_LE(joined.size() - before, std::min(part, length - before)) << part;
      }
    };
    dispatch_call(*app, "builtin:image|rgba", "main", "kurlo://pos.localhost/", false, R"({"rid":1})", {},
                  Resolver(channel));
    EXPECT_EQ(announced, whole.size()) << part;
    EXPECT_EQ(joined, whole) << part;
  }
}

TEST(ImageAnswer, OfTheLargestImageFitsItsLimit) {
  auto app = std::make_shared<AppInner>();
  // Every value 255: the longest answer an image of this size can have.
  const auto png = solid_png(4096, 4096, 0xffffffff);
  auto made = call(*app, "builtin:image|from_bytes", "{}", limits::kAnswerBytes, png);
  ASSERT_TRUE(made.ok) << made.text;
  const auto limit = limits::limits_for("builtin:image|rgba", {}).answer_bytes;
  auto rgba = call(*app, "builtin:image|rgba", R"({"rid":1})", limit);
  ASSERT_TRUE(rgba.ok) << rgba.text.substr(0, 200);
  EXPECT_EQ(rgba.text.size(), limit);
  EXPECT_TRUE(rgba.text.starts_with("[255,255,255,"));
  EXPECT_TRUE(rgba.text.ends_with(",255,255]"));
  EXPECT_EQ(std::count(rgba.text.begin(), rgba.text.end(), ','), 4096 * 4096 * 4 - 1);
}

}  // namespace
}  // namespace kurlo::shell
