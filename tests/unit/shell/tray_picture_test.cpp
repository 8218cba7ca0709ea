#include "shell/builtins/tray_picture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>


namespace kurlo::shell::builtins {
namespace {

using Rgba = std::array<int, 4>;

struct Pixbuf {
  GdkPixbuf* p = nullptr;
  ~Pixbuf() {
    if (p) g_object_unref(p);
  }
};

// A picture whose pixel (x, y) is `paint(x, y)`.
Pixbuf picture(int width, int height, bool alpha, const std::function<Rgba(int, int)>& paint) {
  Pixbuf out{gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height)};
  const int channels = gdk_pixbuf_get_n_channels(out.p), stride = gdk_pixbuf_get_rowstride(out.p);
  guchar* pixels = gdk_pixbuf_get_pixels(out.p);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgba c = paint(x, y);
      for (int i = 0; i < channels; ++i) pixels[y * stride + x * channels + i] = static_cast<guchar>(c[i]);
    }
  return out;
}

// The PNG as any reader takes it.
Pixbuf read_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  Pixbuf out;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out.p = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out.p) g_object_ref(out.p);
  }
  g_object_unref(loader);
  return out;
}

Rgba pixel_at(GdkPixbuf* p, int x, int y) {
  const guchar* px = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * 4;
  return {px[0], px[1], px[2], px[3]};
}

struct Case {
  std::string name;
  int width, height;
  bool alpha;
  std::function<Rgba(int, int)> paint;
  int out_width, out_height;
  // Every pixel of the icon, within 2 of each channel.
  Rgba expected;
};

// Any size a page may hold becomes at most 256 × 256 in its proportions, every pixel the colour the
// picture has there: flat colours exactly, fine patterns as their average, transparent pixels
// without darkening the colour beside them, pictures without alpha opaque.
TEST(TrayPicture, FitsThePictureWithinAnIconInItsColours) {
  const auto flat = [](Rgba c) { return [c](int, int) { return c; }; };
  const std::vector<Case> cases = {
      {"Small", 16, 16, true, flat({200, 30, 30, 255}), 16, 16, {200, 30, 30, 255}},
      {"Largest", 4096, 4096, true, flat({30, 30, 200, 255}), 256, 256, {30, 30, 200, 255}},
      {"Wide", 3000, 1000, true, flat({10, 120, 40, 255}), 256, 85, {10, 120, 40, 255}},
      {"Tall", 1000, 3000, true, flat({10, 120, 40, 255}), 85, 256, {10, 120, 40, 255}},
      {"Thin", 4096, 1, true, flat({1, 2, 3, 4}), 256, 1, {1, 2, 3, 4}},
      {"WithoutAlpha", 300, 300, false, flat({90, 80, 70, 0}), 256, 256, {90, 80, 70, 255}},
      // Columns of opaque black and white, two pixels wide: grey.
      {"Stripes", 1024, 1024, true, [](int x, int) { return (x / 2) % 2 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255}; },
       256, 256, {128, 128, 128, 255}},
      // Blue beside transparent black: a half transparent blue, not a dark one.
      {"HalfTransparent", 1024, 1024, true,
       [](int x, int) { return (x / 2) % 2 ? Rgba{0, 0, 255, 255} : Rgba{0, 0, 0, 0}; }, 256, 256, {0, 0, 255, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixbuf source = picture(c.width, c.height, c.alpha, c.paint);
    const auto png = tray_picture_png(source.p);
    ASSERT_NE(png, nullptr);
    const Pixbuf icon = read_png(*png);
    ASSERT_NE(icon.p, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(icon.p), c.out_width);
    ASSERT_EQ(gdk_pixbuf_get_height(icon.p), c.out_height);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon.p));
    int wrong = 0;
    for (int y = 0; y < c.out_height; ++y)
      for (int x = 0; x < c.out_width; ++x) {
        const Rgba got = pixel_at(icon.p, x, y);
        for (int i = 0; i < 4; ++i)
          if (std::abs(got[i] - c.expected[i]) > 2 && wrong++ < 3)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << i << ": " << got[i] << " for "
                          << c.expected[i];
      }
    EXPECT_EQ(wrong, 0);
  }
}

// Noise, which no compression shrinks, costs no more than its pixels and the format's few bytes; one
// colour shrinks to almost nothing.
TEST(TrayPicture, FilesAreSmallForFlatPicturesAndBoundedForNoise) {
  std::uint32_t seed = 7;
  const Pixbuf noise = picture(256, 256, true, [&](int, int) {
    seed = seed * 1664525u + 1013904223u;
    return Rgba{int(seed >> 24), int((seed >> 16) & 255), int((seed >> 8) & 255), 255};
  });
  const Pixbuf flat = picture(256, 256, true, [](int, int) { return Rgba{200, 30, 30, 255}; });
  const auto noisy = tray_picture_png(noise.p);
  const auto plain = tray_picture_png(flat.p);
  ASSERT_TRUE(noisy && plain);
  EXPECT_LE(noisy->size(), 256u * 257 * 4 + 1024);
  EXPECT_LT(plain->size(), 4096u);
}

}  // namespace
}  // namespace kurlo::shell::builtins
