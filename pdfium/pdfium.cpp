// A stand-in for the PDF rasteriser: the PDFium entry points the shell binds at run time, drawn
// by poppler and cairo. Only the listed entry points are exported; a real build of the rasteriser
// can replace this library file as it is.
//
// Poppler draws form fields together with the page (there is no way to draw widget annotations
// alone), so FPDF_RenderPageBitmap already shows them and FPDF_FFLDraw only has work to do on a
// bitmap that did not receive that page.
#include <cairo.h>
#include <poppler.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#define KPDF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Error codes of FPDF_GetLastError.
constexpr unsigned long kErrSuccess = 0;
constexpr unsigned long kErrUnknown = 1;
constexpr unsigned long kErrFile = 2;
constexpr unsigned long kErrFormat = 3;
constexpr unsigned long kErrPassword = 4;

// Render flags and bitmap formats, as the rasteriser's callers pass them.
constexpr int kFlagAnnot = 0x01;
constexpr int kFlagPrinting = 0x800;
constexpr int kFormatBGRx = 3;
constexpr int kFormatBGRA = 4;

// Form types of FPDF_GetFormType.
constexpr int kFormNone = 0;
constexpr int kFormAcro = 1;

// cairo image surfaces are limited to this many pixels a side; larger bitmaps are drawn in tiles.
constexpr int kMaxTile = 32767;

// Page bitmaps at printer resolution run to tens of megabytes; mapping them with their pages
// populated up front costs one call instead of a fault per page of memory.
constexpr std::size_t kMapThreshold = std::size_t(1) << 20;

thread_local unsigned long g_last_error = kErrSuccess;

std::uint8_t* allocate_pixels(std::size_t size) {
  if (size < kMapThreshold) return static_cast<std::uint8_t*>(std::calloc(1, size));
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

void free_pixels(std::uint8_t* p, std::size_t size) {
  if (!p) return;
  if (size < kMapThreshold)
    std::free(p);
  else
    munmap(p, size);
}

struct Document {
  PopplerDocument* doc = nullptr;
  int form_type = -1;  // not yet known
};

struct Page {
  Document* owner = nullptr;
  PopplerPage* page = nullptr;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  int format = 0;
  std::uint8_t* buffer = nullptr;
  bool owned = false;
  // The page last drawn into this bitmap, to tell whether its form fields are already there.
  const Page* drawn = nullptr;
};

struct FormHandle {
  Document* owner = nullptr;
};

void swallow_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

bool page_has_form_fields(PopplerPage* page) {
  GList* fields = poppler_page_get_form_field_mapping(page);
  bool any = fields != nullptr;
  poppler_page_free_form_field_mapping(fields);
  return any;
}

// Maps the page, in points with y down and the page's own rotation applied, onto the rectangle
// (x, y, w, h) of the bitmap, turned by `rotate` quarter turns clockwise.
cairo_matrix_t page_to_device(double pw, double ph, int x, int y, int w, int h, int rotate) {
  cairo_matrix_t m;
  switch (rotate & 3) {
    case 1:
      cairo_matrix_init(&m, 0, h / pw, -w / ph, 0, x + w, y);
      break;
    case 2:
      cairo_matrix_init(&m, -w / pw, 0, 0, -h / ph, x + w, y + h);
      break;
    case 3:
      cairo_matrix_init(&m, 0, -h / pw, w / ph, 0, x, y + h);
      break;
    default:
      cairo_matrix_init(&m, w / pw, 0, 0, h / ph, x, y);
      break;
  }
  return m;
}

void draw_page(Bitmap* bmp, Page* page, int start_x, int start_y, int size_x, int size_y, int rotate,
               int flags) {
  double pw = 0, ph = 0;
  poppler_page_get_size(page->page, &pw, &ph);
  if (!(pw > 0) || !(ph > 0) || size_x == 0 || size_y == 0) return;

  // Only the part of the target rectangle that lies on the bitmap is drawn.
  const long left = std::max<long>(0, std::min<long>(start_x, long(start_x) + size_x));
  const long top = std::max<long>(0, std::min<long>(start_y, long(start_y) + size_y));
  const long right = std::min<long>(bmp->width, std::max<long>(start_x, long(start_x) + size_x));
  const long bottom = std::min<long>(bmp->height, std::max<long>(start_y, long(start_y) + size_y));
  if (left >= right || top >= bottom) return;

  const cairo_format_t format = bmp->format == kFormatBGRA ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  const cairo_matrix_t matrix = page_to_device(pw, ph, start_x, start_y, size_x, size_y, rotate);

  for (long ty = top; ty < bottom; ty += kMaxTile) {
    for (long tx = left; tx < right; tx += kMaxTile) {
      const int tw = int(std::min<long>(kMaxTile, right - tx));
      const int th = int(std::min<long>(kMaxTile, bottom - ty));
      std::uint8_t* origin = bmp->buffer + std::size_t(ty) * std::size_t(bmp->stride) + std::size_t(tx) * 4;
      cairo_surface_t* surface = cairo_image_surface_create_for_data(origin, format, tw, th, bmp->stride);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return;
      }
      cairo_t* cr = cairo_create(surface);
      cairo_translate(cr, double(-tx), double(-ty));
      cairo_transform(cr, &matrix);
      if (flags & kFlagPrinting) {
        poppler_page_render_for_printing_with_options(
            page->page, cr, (flags & kFlagAnnot) ? POPPLER_PRINT_ALL : POPPLER_PRINT_DOCUMENT);
      } else {
        poppler_page_render(page->page, cr);
      }
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      cairo_surface_destroy(surface);
    }
  }
  bmp->drawn = page;
}

}  // namespace

using FPDF_DOCUMENT = Document*;
using FPDF_PAGE = Page*;
using FPDF_BITMAP = Bitmap*;
using FPDF_FORMHANDLE = FormHandle*;
using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;

KPDF_EXPORT void FPDF_InitLibrary() {
  // Poppler reports damaged input through GLib's log; the caller gets the error code instead.
  g_log_set_handler("Poppler", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    swallow_log, nullptr);
}

KPDF_EXPORT void FPDF_InitLibraryWithConfig(const void*) { FPDF_InitLibrary(); }

KPDF_EXPORT void FPDF_DestroyLibrary() {}

KPDF_EXPORT unsigned long FPDF_GetLastError() { return g_last_error; }

// Like the original, the buffer is not copied: it must outlive the document.
KPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, std::size_t size, const char* password) {
  if (!data || size == 0) {
    g_last_error = kErrFormat;
    return nullptr;
  }
  GBytes* bytes = g_bytes_new_static(data, size);
  GError* error = nullptr;
  PopplerDocument* doc = poppler_document_new_from_bytes(bytes, password, &error);
  g_bytes_unref(bytes);
  if (!doc) {
    unsigned long code = kErrUnknown;
    if (error && error->domain == POPPLER_ERROR) {
      switch (error->code) {
        case POPPLER_ERROR_ENCRYPTED:
          code = kErrPassword;
          break;
        case POPPLER_ERROR_OPEN_FILE:
          code = kErrFile;
          break;
        default:
          code = kErrFormat;
          break;
      }
    }
    if (error) g_error_free(error);
    g_last_error = code;
    return nullptr;
  }
  auto* d = new (std::nothrow) Document{doc};
  if (!d) {
    g_object_unref(doc);
    g_last_error = kErrUnknown;
    return nullptr;
  }
  g_last_error = kErrSuccess;
  return d;
}

KPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data, int size, const char* password) {
  if (size < 0) {
    g_last_error = kErrFile;
    return nullptr;
  }
  return FPDF_LoadMemDocument64(data, std::size_t(size), password);
}

KPDF_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT doc) {
  if (!doc) return;
  g_object_unref(doc->doc);
  delete doc;
}

KPDF_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT doc) {
  return doc ? poppler_document_get_n_pages(doc->doc) : 0;
}

KPDF_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT doc, int index) {
  if (!doc || index < 0 || index >= poppler_document_get_n_pages(doc->doc)) return nullptr;
  PopplerPage* page = poppler_document_get_page(doc->doc, index);
  if (!page) return nullptr;
  auto* p = new (std::nothrow) Page{doc, page};
  if (!p) g_object_unref(page);
  return p;
}

KPDF_EXPORT void FPDF_ClosePage(FPDF_PAGE page) {
  if (!page) return;
  g_object_unref(page->page);
  delete page;
}

KPDF_EXPORT double FPDF_GetPageWidth(FPDF_PAGE page) {
  double w = 0, h = 0;
  if (page) poppler_page_get_size(page->page, &w, &h);
  return w;
}

KPDF_EXPORT double FPDF_GetPageHeight(FPDF_PAGE page) {
  double w = 0, h = 0;
  if (page) poppler_page_get_size(page->page, &w, &h);
  return h;
}

KPDF_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page) { return float(FPDF_GetPageWidth(page)); }

KPDF_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page) { return float(FPDF_GetPageHeight(page)); }

KPDF_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  // Only the 32-bit formats are drawn by this stand-in.
  if (width <= 0 || height <= 0 || (format != kFormatBGRx && format != kFormatBGRA)) return nullptr;
  if (width > std::numeric_limits<int>::max() / 4) return nullptr;
  const int min_stride = width * 4;
  if (first_scan) {
    if (stride < min_stride || stride % 4 != 0) return nullptr;
  } else {
    stride = min_stride;
  }
  if (std::size_t(height) > std::numeric_limits<std::size_t>::max() / std::size_t(stride)) return nullptr;
  auto* bmp = new (std::nothrow) Bitmap{width, height, stride, format};
  if (!bmp) return nullptr;
  if (first_scan) {
    bmp->buffer = static_cast<std::uint8_t*>(first_scan);
  } else {
    bmp->buffer = allocate_pixels(std::size_t(height) * std::size_t(stride));
    if (!bmp->buffer) {
      delete bmp;
      return nullptr;
    }
    bmp->owned = true;
  }
  return bmp;
}

KPDF_EXPORT FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return FPDFBitmap_CreateEx(width, height, alpha ? kFormatBGRA : kFormatBGRx, nullptr, 0);
}

KPDF_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (!bitmap) return;
  if (bitmap->owned) free_pixels(bitmap->buffer, std::size_t(bitmap->height) * std::size_t(bitmap->stride));
  delete bitmap;
}

// The colour is 0xAARRGGBB; pixels are stored blue, green, red, alpha.
KPDF_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                          FPDF_DWORD color) {
  if (!bitmap) return 0;
  const long x0 = std::max<long>(0, left), y0 = std::max<long>(0, top);
  const long x1 = std::min<long>(bitmap->width, long(left) + width);
  const long y1 = std::min<long>(bitmap->height, long(top) + height);
  if (x0 >= x1 || y0 >= y1) return 1;
  const std::uint8_t px[4] = {std::uint8_t(color), std::uint8_t(color >> 8), std::uint8_t(color >> 16),
                              bitmap->format == kFormatBGRA ? std::uint8_t(color >> 24) : std::uint8_t(0xFF)};
  // One row is filled pixel by pixel, the others are copies of it.
  std::uint8_t* first = bitmap->buffer + std::size_t(y0) * std::size_t(bitmap->stride) + std::size_t(x0) * 4;
  for (long x = x0; x < x1; ++x) std::memcpy(first + (x - x0) * 4, px, 4);
  const std::size_t row_bytes = std::size_t(x1 - x0) * 4;
  for (long y = y0 + 1; y < y1; ++y)
    std::memcpy(bitmap->buffer + std::size_t(y) * std::size_t(bitmap->stride) + std::size_t(x0) * 4, first,
                row_bytes);
  bitmap->drawn = nullptr;
  return 1;
}

KPDF_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) { return bitmap ? bitmap->buffer : nullptr; }
KPDF_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) { return bitmap ? bitmap->width : 0; }
KPDF_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) { return bitmap ? bitmap->height : 0; }
KPDF_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap ? bitmap->stride : 0; }
KPDF_EXPORT int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) { return bitmap ? bitmap->format : 0; }

KPDF_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y,
                                       int size_x, int size_y, int rotate, int flags) {
#ifdef KPDF_CRASH_WHEN_DRAWING
  // A build for tests only: the engine fault that its caller must survive.
  raise(SIGSEGV);
#endif
  if (!bitmap || !page) return;
  draw_page(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags);
}

KPDF_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT doc) {
  if (!doc) return kFormNone;
  if (doc->form_type < 0) {
    doc->form_type = kFormNone;
    const int n = poppler_document_get_n_pages(doc->doc);
    for (int i = 0; i < n && doc->form_type == kFormNone; ++i) {
      PopplerPage* page = poppler_document_get_page(doc->doc, i);
      if (!page) continue;
      if (page_has_form_fields(page)) doc->form_type = kFormAcro;
      g_object_unref(page);
    }
  }
  return doc->form_type;
}

// The fill-info record is not read: this stand-in runs no scripts and calls nothing back.
KPDF_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT doc, void* form_info) {
  if (!doc || !form_info) return nullptr;
  return new (std::nothrow) FormHandle{doc};
}

KPDF_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE handle) { delete handle; }

KPDF_EXPORT void FORM_OnAfterLoadPage(FPDF_PAGE, FPDF_FORMHANDLE) {}
KPDF_EXPORT void FORM_OnBeforeClosePage(FPDF_PAGE, FPDF_FORMHANDLE) {}

KPDF_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE handle, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                              int start_y, int size_x, int size_y, int rotate, int flags) {
  if (!handle || !bitmap || !page || page->owner != handle->owner) return;
  if (bitmap->drawn == page) return;  // the fields came with the page
  draw_page(bitmap, page, start_x, start_y, size_x, size_y, rotate, flags);
}
