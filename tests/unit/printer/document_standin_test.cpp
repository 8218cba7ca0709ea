// The stand-in rasteriser library against poppler drawing the same page for printing.
#include <cairo.h>
#include <dlfcn.h>
#include <glib-object.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "printer/document/pdfium.hpp"

namespace kurlo::printer {
namespace {

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, and the test
// refuses that before it goes further.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What poppler itself draws for printing (document and printable annotations) on white.
std::vector<std::uint8_t> poppler_print_render(std::string& pdf, int width, int height) {
  void* lib = dlopen("libpoppler-glib.so.8", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {};
  auto new_from_data = reinterpret_cast<void* (*)(char*, int, const char*, GError**)>(
      dlsym(lib, "poppler_document_new_from_data"));
  auto get_page = reinterpret_cast<void* (*)(void*, int)>(dlsym(lib, "poppler_document_get_page"));
  auto get_size = reinterpret_cast<void (*)(void*, double*, double*)>(dlsym(lib, "poppler_page_get_size"));
  auto render = reinterpret_cast<void (*)(void*, cairo_t*, int)>(
      dlsym(lib, "poppler_page_render_for_printing_with_options"));
  if (!new_from_data || !get_page || !get_size || !render) return {};
  // The pdf is taken by non-const reference because this entry point wants a writable char
  // pointer.
  void* doc = new_from_data(pdf.data(), int(pdf.size()), nullptr, nullptr);
  void* page = doc ? get_page(doc, 0) : nullptr;
  std::vector<std::uint8_t> pixels;
  if (page) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    double pw = 0, ph = 0;
    get_size(page, &pw, &ph);
    // Page units are scaled to pixels on each axis. For the 200 by 200 page and the 400 by 400
    // surface, both factors are 2.
    cairo_scale(cr, width / pw, height / ph);
    render(page, cr, /*POPPLER_PRINT_ALL*/ 1);
    cairo_destroy(cr);
    // Flushing makes sure cairo's pending drawing is in the image data before it is read.
    cairo_surface_flush(surface);
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y)
      pixels.insert(pixels.end(), data + y * stride, data + y * stride + width * 4);
    cairo_surface_destroy(surface);
    g_object_unref(page);
  }
  if (doc) g_object_unref(doc);
  return pixels;
}

// For x 90, y 310 and width 400, the pixel starts at byte (310 * 400 + 90) * 4 = 496360. Bytes 2,
// 1 and 0 of it are red, green and blue.
std::array<int, 3> rgb(const std::vector<std::uint8_t>& bgra, int width, int x, int y) {
  const auto* p = &bgra[(std::size_t(y) * width + x) * 4];
  return {p[2], p[1], p[0]};
}

TEST(DocumentStandIn, DrawsLikePopplerPrintingWithAnnotationsAndFormFields) {
  const auto& api = pdfium::pdfium_load_result(KURLO_BINARY_DIR);
  ASSERT_TRUE(api) << api.error();
  std::string pdf =
      read_file(std::filesystem::path(KURLO_SOURCE_DIR) / "tests/fixtures/document/annotated_form.pdf");
  ASSERT_FALSE(pdf.empty());

  auto doc = api->load_mem_document(pdf.data(), int(pdf.size()), nullptr);
  ASSERT_TRUE(doc);
  ASSERT_EQ(api->get_page_count(doc), 1);
  ASSERT_NE(api->get_form_type(doc), 0);
  // Only the first element is 1; aggregate initialisation sets the other 129 to zero.
  int form_info[130] = {1};
  auto form = api->init_form_fill_environment(doc, form_info);
  ASSERT_TRUE(form);
  auto page = api->load_page(doc, 0);
  ASSERT_TRUE(page);
  // The 400 pixel bitmap draws this 200 unit page at twice its size, the same scale poppler is
  // given.
  EXPECT_FLOAT_EQ(api->get_page_width_f(page), 200.f);
  EXPECT_FLOAT_EQ(api->get_page_height_f(page), 200.f);

  const int w = 400, h = 400;
  auto bitmap = api->bitmap_create_ex(w, h, pdfium::kFormatBGRA, nullptr, 0);
  ASSERT_TRUE(bitmap);
  api->bitmap_fill_rect(bitmap, 0, 0, w, h, 0xFFFFFFFF);
  const int flags = pdfium::kFlagAnnot | pdfium::kFlagPrinting;
  // The page and its annotations are drawn first, then the form fields on top with the same flags.
  api->render_page_bitmap(bitmap, page, 0, 0, w, h, 0, flags);
  api->ffl_draw(form, bitmap, page, 0, 0, w, h, 0, flags);
  // The packed copy below relies on rows of exactly w * 4 bytes.
  ASSERT_EQ(api->bitmap_get_stride(bitmap), w * 4);
  const auto* buffer = static_cast<const std::uint8_t*>(api->bitmap_get_buffer(bitmap));
  // Pixels are copied out before the bitmap that owns the buffer is destroyed.
  std::vector<std::uint8_t> ours(buffer, buffer + std::size_t(w) * h * 4);
  api->bitmap_destroy(bitmap);
  // The document is closed last, after the page and form environment opened from it.
  api->close_page(page);
  api->exit_form_fill_environment(form);
  api->close_document(doc);

  const auto reference = poppler_print_render(pdf, w, h);
  ASSERT_EQ(reference.size(), ours.size());
  // Every byte is compared, alpha included, not only the colours spot-checked below.
  EXPECT_TRUE(reference == ours) << "the stand-in's pixels differ from poppler's";

  using C = std::array<int, 3>;
  EXPECT_EQ(rgb(ours, w, 90, 310), (C{0, 0, 0}));         // page content
  EXPECT_EQ(rgb(ours, w, 280, 120), (C{255, 0, 0}));      // printable annotation
  EXPECT_EQ(rgb(ours, w, 100, 120), (C{0, 0, 255}));      // form field
  // White here shows that an annotation not meant for printing is left out under the printing
  // flag.
  EXPECT_EQ(rgb(ours, w, 280, 300), (C{255, 255, 255}));  // annotation for the screen only
}

TEST(DocumentStandIn, BitmapsAndDocumentErrors) {
  const auto& api = pdfium::pdfium_load_result(KURLO_BINARY_DIR);
  ASSERT_TRUE(api) << api.error();
  EXPECT_FALSE(api->bitmap_create_ex(0, 10, pdfium::kFormatBGRA, nullptr, 0));
  EXPECT_FALSE(api->bitmap_create_ex(10, -1, pdfium::kFormatBGRA, nullptr, 0));
  // 2^30 by 2^30 pixels at 4 bytes each is 2^62 bytes, and the call must refuse it.
  EXPECT_FALSE(api->bitmap_create_ex(1 << 30, 1 << 30, pdfium::kFormatBGRA, nullptr, 0));

  // Fill colour is 0xAARRGGBB, stored blue, green, red, alpha; the fill is clipped to the bitmap.
  auto bitmap = api->bitmap_create_ex(4, 2, pdfium::kFormatBGRA, nullptr, 0);
  ASSERT_TRUE(bitmap);
  // The rectangle spans x -2 to 1 and y 1 to 5. Clipped to the 4 by 2 bitmap, it covers only
  // pixels 0 and 1 of row 1. Row 1 is read from byte 16, so bytes 16 to 23 take the colour and
  // bytes 24 to 31 stay zero. The alpha 0x80 is stored as given.
  api->bitmap_fill_rect(bitmap, -2, 1, 4, 5, 0x80112233);
  const auto* px = static_cast<const std::uint8_t*>(api->bitmap_get_buffer(bitmap));
  EXPECT_EQ(std::vector<std::uint8_t>(px, px + 8), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(px + 16, px + 24),
            (std::vector<std::uint8_t>{0x33, 0x22, 0x11, 0x80, 0x33, 0x22, 0x11, 0x80}));
  EXPECT_EQ(std::vector<std::uint8_t>(px + 24, px + 32), std::vector<std::uint8_t>(8, 0));
  api->bitmap_destroy(bitmap);

  const std::string garbage = "%PDF-1.4\nnothing else";
  EXPECT_FALSE(api->load_mem_document(garbage.data(), int(garbage.size()), nullptr));
  // Code 3 is the one last_error_text turns into the format-error text below, which is compared
  // literally.
  EXPECT_EQ(api->get_last_error(), 3u);
  EXPECT_EQ(pdfium::last_error_text(*api), "FormatError: el archivo no es un PDF o está dañado");
}

}  // namespace
}  // namespace kurlo::printer
