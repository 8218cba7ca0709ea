// Images that pages hand to menus and tray icons: from RGBA pixels, from encoded bytes (PNG, JPEG or
// ICO, decoded in the decoding helper) or from a file, always kept as 8-bit RGBA.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/unique_fd.hpp"
#include "shell/builtins/image_decoding.hpp"
#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

// Enough for any icon or menu picture; keeps a hostile page from making the shell allocate
// gigabytes.
constexpr std::uint64_t kMaxPixels = 4096ull * 4096ull;
constexpr std::size_t kMaxEncodedBytes = 32u << 20;

std::uint64_t rgba_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

// Refuses what a page may not hold before the pixels are allocated.
Status check_size(AppInner& app, const Call& call, std::uint64_t width, std::uint64_t height) {
  if (width * height > kMaxPixels) return fail(msg::image_too_large(width, height));
  const std::uint64_t left = resources(app, call).bytes_left();
  if (rgba_bytes(width, height) > left)
    return fail(msg::resource_memory_limit(rgba_bytes(width, height), left, kMaxPageResourceBytes));
  return {};
}

Result<Json> describe(AppInner& app, const Call& call, GPtr<GdkPixbuf> pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf.get());
  int height = gdk_pixbuf_get_height(pixbuf.get());
  if (auto ok = check_size(app, call, width, height); !ok) return fail(ok.error());
  // Every image is RGBA, whatever the source held.
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get()))
    pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  auto image = std::make_shared<Image>();
  image->pixbuf = std::move(pixbuf);
  image->bytes = rgba_bytes(width, height);
  auto rid = resources(app, call).add(image);
  if (!rid) return fail(rid.error());
  return Json{{"rid", *rid}, {"width", width}, {"height", height}};
}

// Decodes in the helper, which refuses from the header alone an image over what the page may
// still hold.
Result<GPtr<GdkPixbuf>> decode(AppInner& app, const Call& call, const std::uint8_t* data, std::size_t size) {
  if (size > kMaxEncodedBytes) return fail(msg::image_decode("the data is larger than 32 MiB"));
  const std::uint64_t max_pixels = std::min(kMaxPixels, resources(app, call).bytes_left() / 4);
  auto pixbuf = decode_image({data, size}, max_pixels);
  if (pixbuf) return std::move(*pixbuf);
  if (const auto& over = pixbuf.error().size)
    if (auto ok = check_size(app, call, over->first, over->second); !ok) return fail(ok.error());
  return fail(std::move(pixbuf.error().text));
}

Result<Json> image_new(AppInner& app, Call& call) {
  auto rgba = arg<std::vector<std::uint8_t>>(call, "rgba");
  if (!rgba) return fail(rgba.error());
  auto width = arg<std::uint32_t>(call, "width");
  if (!width) return fail(width.error());
  auto height = arg<std::uint32_t>(call, "height");
  if (!height) return fail(height.error());
  if (*width == 0 || *height == 0) return fail(std::string(msg::kImageEmpty));
  if (auto ok = check_size(app, call, *width, *height); !ok) return fail(ok.error());
  std::uint64_t pixels = static_cast<std::uint64_t>(*width) * *height;
  if (rgba->size() != pixels * 4) return fail(msg::rgba_length(rgba->size(), pixels * 4));
  GPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(*width), static_cast<int>(*height)));
  int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guchar* pixels_out = gdk_pixbuf_get_pixels(pixbuf.get());
  for (std::uint32_t row = 0; row < *height; ++row)
    std::memcpy(pixels_out + static_cast<std::size_t>(row) * stride,
                rgba->data() + static_cast<std::size_t>(row) * *width * 4,
                static_cast<std::size_t>(*width) * 4);
  return describe(app, call, std::move(pixbuf));
}

// The encoded bytes come as the raw call body, or as {"bytes": [..]}.
Result<Json> image_from_bytes(AppInner& app, Call& call) {
  std::vector<std::uint8_t> owned;
  const std::vector<std::uint8_t>* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
  if (!bytes) {
    auto read = arg<std::vector<std::uint8_t>>(call, "bytes");
    if (!read) return fail(read.error());
    owned = std::move(*read);
    bytes = &owned;
  }
  auto pixbuf = decode(app, call, bytes->data(), bytes->size());
  if (!pixbuf) return fail(pixbuf.error());
  return describe(app, call, std::move(*pixbuf));
}

// Only a regular file is read, and only after its size is known to fit: a device, a FIFO or a
// terminal could block the main thread for good or never end.
Result<std::vector<std::uint8_t>> read_page_file(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return fail(msg::image_read(path, std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(msg::image_read(path, std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return fail(msg::image_read(path, "not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > kMaxEncodedBytes)
    return fail(msg::image_read(path, "the file is larger than 32 MiB"));
  std::vector<std::uint8_t> data;
  // The size may have changed since fstat (and reads as 0 for kernel files): the limit holds while
  // reading too.
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(msg::image_read(path, std::strerror(errno)));
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
    if (data.size() > kMaxEncodedBytes) return fail(msg::image_read(path, "the file is larger than 32 MiB"));
  }
  return data;
}

Result<Json> image_from_path(AppInner& app, Call& call) {
  auto path = arg<std::string>(call, "path");
  if (!path) return fail(path.error());
  if (path->empty() || path->front() != '/') return fail(msg::path_not_absolute(*path));
  auto data = read_page_file(*path);
  if (!data) return fail(data.error());
  auto pixbuf = decode(app, call, data->data(), data->size());
  if (!pixbuf) return fail(pixbuf.error());
  return describe(app, call, std::move(*pixbuf));
}

}  // namespace

Result<std::shared_ptr<Image>> image_arg(AppInner& app, const Call& call, std::string_view key) {
  auto rid = arg<std::uint32_t>(call, key);
  if (!rid) return fail(rid.error());
  return resource_as<Image>(app, call, *rid, "an image");
}

void add_image(Table& table) {
  add_group(table, "image",
            {
                {"new", image_new},
                {"from_bytes", image_from_bytes},
                {"from_path", image_from_path},
                {"rgba",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto image = image_arg(app, call, "rid");
                   if (!image) return fail(image.error());
                   GdkPixbuf* p = (*image)->pixbuf.get();
                   int width = gdk_pixbuf_get_width(p), height = gdk_pixbuf_get_height(p);
                   int stride = gdk_pixbuf_get_rowstride(p);
                   const guchar* pixels = gdk_pixbuf_read_pixels(p);
                   std::vector<std::uint8_t> out;
                   out.reserve(static_cast<std::size_t>(width) * height * 4);
                   for (int row = 0; row < height; ++row)
                     out.insert(out.end(), pixels + static_cast<std::size_t>(row) * stride,
                                pixels + static_cast<std::size_t>(row) * stride +
                                    static_cast<std::size_t>(width) * 4);
                   return Json(out);
                 }},
                {"size",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto image = image_arg(app, call, "rid");
                   if (!image) return fail(image.error());
                   GdkPixbuf* p = (*image)->pixbuf.get();
                   return Json{{"width", gdk_pixbuf_get_width(p)}, {"height", gdk_pixbuf_get_height(p)}};
                 }},
            });
}

}  // namespace kurlo::shell::builtins
