// The picture a tray icon shows, made from an image of any size a page may hold in time that follows
// the icon, not the image: trays show 16 to 48 pixels (twice that on dense screens), so the picture
// is fitted within 256 × 256 from a bounded number of samples of each icon pixel, and written as a
// PNG that is quick to make and to read (one cheap filter, only runs deflated).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <utility>

namespace kurlo::shell::builtins {

inline constexpr int kMaxIconSide = 256;

// The sides of the picture as trays show it: within kMaxIconSide, in the image's proportions.
std::pair<int, int> tray_picture_size(int width, int height);

// The picture as the bytes of an 8-bit RGBA PNG file; nothing where zlib fails.
std::shared_ptr<const std::string> tray_picture_png(GdkPixbuf* image);

}  // namespace kurlo::shell::builtins
