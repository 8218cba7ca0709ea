// Images that pages hand to menus and tray icons: from RGBA pixels, from encoded bytes (PNG, JPEG or
// ICO, decoded in the decoding helper) or from a file, always kept as 8-bit RGBA.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <memory>
#include <optional>

#include "common/unique_fd.hpp"
#include "shell/builtins/decode_queue.hpp"
#include "shell/builtins/support.hpp"
#include "shell/page_call.hpp"

namespace kurlo::shell::builtins {
namespace {

// Enough for any icon or menu picture; keeps a hostile page from making the shell allocate
// gigabytes.
constexpr std::uint64_t kMaxPixels = 4096ull * 4096ull;
constexpr std::size_t kMaxEncodedBytes = 32u << 20;

std::uint64_t rgba_bytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

// Refuses what a page may not hold before the pixels are allocated.
Status check_size(const Resources& page, std::uint64_t width, std::uint64_t height) {
  if (width * height > kMaxPixels) return fail(msg::image_too_large(width, height));
  return page.check_bytes(rgba_bytes(width, height));
}

Result<Json> describe(Resources& page, GPtr<GdkPixbuf> pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf.get());
  int height = gdk_pixbuf_get_height(pixbuf.get());
  if (auto ok = check_size(page, width, height); !ok) return fail(ok.error());
  // Every image is RGBA, whatever the source held.
  if (!gdk_pixbuf_get_has_alpha(pixbuf.get()))
    pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  auto image = std::make_shared<Image>();
  image->pixbuf = std::move(pixbuf);
  image->bytes = rgba_bytes(width, height);
  auto rid = page.add(image);
  if (!rid) return fail(rid.error());
  return Json{{"rid", *rid}, {"width", width}, {"height", height}};
}

// The decoded image as the page's new resource, checked against what the page holds now; a helper
// that refused an image for its size is answered with the page's own limit when that is what it
// ran into.
Result<Json> take_decoded(Resources& page, Decoded decoded) {
  if (decoded) return describe(page, std::move(*decoded));
  if (const auto& over = decoded.error().size)
    if (auto ok = check_size(page, over->first, over->second); !ok) return fail(ok.error());
  return fail(std::move(decoded.error().text));
}

// Hands the encoded image to the page's decodes and answers the call once its helper is done, from
// the main loop, which meanwhile goes on with other calls. The helper is asked to refuse, from the
// header alone, an image larger than what the page may still hold when its decoding starts. A page
// that goes (another document, a closed window) takes its decodes with it: their helpers are killed
// and nothing is made for it.
void decode_for_page(AppInner& app, Call& call, std::vector<std::uint8_t> data) {
  if (data.size() > kMaxEncodedBytes) {
    call.resolver.reject(msg::image_decode("the data is larger than 32 MiB"));
    return;
  }
  Resources& page = resources(app, call);
  // The pixels a helper may write count against the page while it decodes, so that decodes running
  // beside a nearly full budget cannot map more than the budget holds.
  auto held = std::make_shared<std::unique_ptr<HeldBytes>>();
  auto added = page.attached<DecodeQueue>().add(
      std::move(data),
      [&page, held] {
        const std::uint64_t pixels = std::min(kMaxPixels, page.bytes_left() / 4);
        *held = page.hold(pixels * 4);
        return pixels;
      },
      [&page, held, command = call.command, resolver = call.resolver](Decoded decoded) {
        held->reset();
        guard_call(command, resolver, [&] {
          auto answer = take_decoded(page, std::move(decoded));
          if (answer) {
            resolver.resolve(std::move(*answer));
          } else {
            resolver.reject(std::move(answer.error()));
          }
        });
      });
  if (!added) call.resolver.reject(std::move(added.error()));
}

Result<Json> image_new(AppInner& app, Call& call) {
  auto rgba = arg<std::vector<std::uint8_t>>(call, "rgba");
  if (!rgba) return fail(rgba.error());
  auto width = arg<std::uint32_t>(call, "width");
  if (!width) return fail(width.error());
  auto height = arg<std::uint32_t>(call, "height");
  if (!height) return fail(height.error());
  if (*width == 0 || *height == 0) return fail(std::string(msg::kImageEmpty));
  Resources& page = resources(app, call);
  if (auto ok = check_size(page, *width, *height); !ok) return fail(ok.error());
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
  return describe(page, std::move(pixbuf));
}

// The encoded bytes come as the raw call body, or as {"bytes": [..]}.
void image_from_bytes(AppInner& app, Call& call) {
  if (auto* body = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
    decode_for_page(app, call, std::move(*body));
    return;
  }
  auto bytes = arg<std::vector<std::uint8_t>>(call, "bytes");
  if (!bytes) {
    call.resolver.reject(std::move(bytes.error()));
    return;
  }
  decode_for_page(app, call, std::move(*bytes));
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

void image_from_path(AppInner& app, Call& call) {
  auto data = [&call]() -> Result<std::vector<std::uint8_t>> {
    auto path = arg<std::string>(call, "path");
    if (!path) return fail(path.error());
    if (path->empty() || path->front() != '/') return fail(msg::path_not_absolute(*path));
    return read_page_file(*path);
  }();
  if (!data) {
    call.resolver.reject(std::move(data.error()));
    return;
  }
  decode_for_page(app, call, std::move(*data));
}

}  // namespace

Result<std::shared_ptr<Image>> image_arg(AppInner& app, const Call& call, std::string_view key) {
  auto rid = arg<std::uint32_t>(call, key);
  if (!rid) return fail(rid.error());
  return resource_as<Image>(app, call, *rid, "an image");
}

namespace {

// Each value as its digits and a comma, padded to four bytes.
struct Number {
  char text[4];
  std::uint8_t length;
};

const std::array<Number, 256>& numbers() {
  static const auto table = [] {
    std::array<Number, 256> out{};
    for (int v = 0; v < 256; ++v) {
      auto& n = out[static_cast<std::size_t>(v)];
      n.length = static_cast<std::uint8_t>(std::snprintf(n.text, sizeof n.text, "%d", v));
      n.text[n.length] = ',';
    }
    return out;
  }();
  return table;
}

// Writes the pixels' JSON text a part at a time; the image is held until the last part.
class RgbaText {
 public:
  explicit RgbaText(GdkPixbuf* pixbuf)
      : pixbuf_(GDK_PIXBUF(g_object_ref(pixbuf)), g_object_unref),
        pixels_(gdk_pixbuf_read_pixels(pixbuf)),
        row_bytes_(static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf)) * 4),
        rows_(static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf))),
        stride_(static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf))) {}

  // "[" and "]", then each value and the comma between it and the next.
  std::size_t length() const {
    std::size_t total = 1 + row_bytes_ * rows_;
    for (std::size_t row = 0; row < rows_; ++row)
      for (const guchar* b = pixels_ + row * stride_; b != pixels_ + row * stride_ + row_bytes_; ++b)
        total += numbers()[*b].length;
    return total;
  }

  void write(std::string& out, std::size_t max) {
    const std::size_t start = out.size();
    // Three bytes past the part let every number be copied as four.
    out.resize(start + max + 3);
    char* at = out.data() + start;
    char* const end = at + max;
    if (!opened_ && at < end) {
      *at++ = '[';
      opened_ = true;
    }
    const auto& table = numbers();
    // Whole numbers only, each with its comma, or the closing bracket after the last.
    while (row_ < rows_) {
      const Number& n = table[pixels_[row_ * stride_ + column_]];
      if (end - at < n.length + 1) break;
      std::memcpy(at, n.text, sizeof n.text);
      at += n.length + 1;
      if (++column_ == row_bytes_) {
        column_ = 0;
        if (++row_ == rows_) at[-1] = ']';
      }
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
  }

 private:
  std::shared_ptr<GdkPixbuf> pixbuf_;
  const guchar* pixels_;
  std::size_t row_bytes_, rows_, stride_;
  std::size_t row_ = 0, column_ = 0;
  bool opened_ = false;
};

// The pixels as a JSON array of numbers, written as the page takes them: the shell never holds
// the answer of a large image whole, let alone as a Json array of its values.
void image_rgba(AppInner& app, Call& call) {
  auto image = image_arg(app, call, "rid");
  if (!image) {
    call.resolver.reject(std::move(image.error()));
    return;
  }
  auto text = std::make_shared<RgbaText>((*image)->pixbuf.get());
  call.resolver.resolve_written(text->length(),
                                [text](std::string& out, std::size_t max) { text->write(out, max); });
}

}  // namespace

void add_image(Table& table) {
  table.emplace(std::format("{}image|rgba", kBuiltinPrefix), image_rgba);
  table.emplace(std::format("{}image|from_bytes", kBuiltinPrefix), image_from_bytes);
  table.emplace(std::format("{}image|from_path", kBuiltinPrefix), image_from_path);
  add_group(table, "image",
            {
                {"new", image_new},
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
