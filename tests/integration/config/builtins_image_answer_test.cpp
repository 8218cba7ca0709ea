// A large image read back through the real bridge: image|rgba's answer, written as text by the
// shell and carried to the page without copies, arrives whole and exact.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "builtin_page.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

constexpr int kSide = 1024;

// Ramps of every value (one to three digits) in each colour, opaque; a few KiB as a PNG.
std::uint8_t value_at(std::size_t i) {
  return i % 4 == 3 ? 255 : static_cast<std::uint8_t>((i / 4 + i % 4 * 85) % 256);
}

std::vector<std::uint8_t> gradient_png() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(p));
  for (std::size_t row = 0; row < kSide; ++row)
    for (std::size_t b = 0; b < kSide * 4; ++b) px[row * stride + b] = value_at(row * kSide * 4 + b);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

TEST(BuiltinImage, AnswersTheRgbaOfALargeImageWhole) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < std::size_t{kSide} * kSide * 4; ++i)
    sum = (sum * 31 + value_at(i)) % 1000000007;
  PageOptions options;
  options.after = "const png = new Uint8Array(" + Json(gradient_png()).dump() + R"();
    const made = await api.core.invoke('builtin:image|from_bytes', png);
    const rgba = await api.core.invoke('builtin:image|rgba', {rid: made.rid});
    let sum = 0;
    for (const v of rgba) sum = (sum * 31 + v) % 1000000007;
    return {width: made.width, length: rgba.length, sum};
  )";
  auto run = run_page({}, options);
  EXPECT_EQ(run.extra, Json({{"width", kSide}, {"length", kSide * kSide * 4}, {"sum", sum}}));
}

// Large answers wait in their view's queue, each holding the pixels it reads: a page that asks for
// more at once than it takes gets the rest refused, and every answer it keeps arrives whole.
TEST(BuiltinImage, APageWaitsForAFewLargeAnswersAtATime) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  PageOptions options;
  options.after = "const png = new Uint8Array(" + Json(gradient_png()).dump() + R"();
    const made = await api.core.invoke('builtin:image|from_bytes', png);
    const answers = await Promise.all(Array.from({length: 12}, () =>
      call('builtin:image|rgba', {rid: made.rid})));
    const counts = {};
    for (const a of answers) {
      const key = 'ok' in a ? String(a.ok.length) : a.err;
      counts[key] = (counts[key] || 0) + 1;
    }
    return counts;
  )";
  auto run = run_page({}, options);
  EXPECT_EQ(
      run.extra,
      (Json{{std::to_string(kSide * kSide * 4), 4},
            {"answer queue limit reached: the answer of command `builtin:image|rgba` would wait behind 4 "
             "large answers this page has not taken yet",
             8}}));
}

}  // namespace
}  // namespace kurlo::test
