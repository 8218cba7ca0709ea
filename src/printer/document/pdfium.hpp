// The PDF rasteriser, bound at run time from the application's folder once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/record.hpp"

namespace kurlo::printer::pdfium {

using Document = struct OpaqueDocument*;
using Page = struct OpaquePage*;
using Bitmap = struct OpaqueBitmap*;
using FormHandle = struct OpaqueFormHandle*;

inline constexpr int kFormatBGRA = 4;
inline constexpr int kFlagAnnot = 0x01;
inline constexpr int kFlagPrinting = 0x800;

// The entry points the shell uses.
struct Api {
  void (*init_library)();
  unsigned long (*get_last_error)();
  Document (*load_mem_document)(const void* data, int size, const char* password);
  void (*close_document)(Document doc);
  int (*get_page_count)(Document doc);
  Page (*load_page)(Document doc, int index);
  void (*close_page)(Page page);
  float (*get_page_width_f)(Page page);
  float (*get_page_height_f)(Page page);
  Bitmap (*bitmap_create_ex)(int width, int height, int format, void* first_scan, int stride);
  int (*bitmap_fill_rect)(Bitmap bitmap, int left, int top, int width, int height, unsigned long color);
  void (*render_page_bitmap)(Bitmap bitmap, Page page, int start_x, int start_y, int size_x, int size_y,
                             int rotate, int flags);
  int (*get_form_type)(Document doc);
  FormHandle (*init_form_fill_environment)(Document doc, void* form_info);
  void (*exit_form_fill_environment)(FormHandle handle);
  void (*ffl_draw)(FormHandle handle, Bitmap bitmap, Page page, int start_x, int start_y, int size_x,
                   int size_y, int rotate, int flags);
  void* (*bitmap_get_buffer)(Bitmap bitmap);
  int (*bitmap_get_width)(Bitmap bitmap);
  int (*bitmap_get_height)(Bitmap bitmap);
  int (*bitmap_get_stride)(Bitmap bitmap);
  void (*bitmap_destroy)(Bitmap bitmap);
};

// The library file for the base name "pdfium" in that folder.
std::filesystem::path library_path(const std::filesystem::path& folder);

// Binds the library and sets it up; the error is the rasteriser's, by name and details. Runs the
// binding every time: callers go through `pdfium_load_result`.
Result<Api> load_pdfium(const std::filesystem::path& folder);

// The process-wide result of the first load, failure included.
const Result<Api>& pdfium_load_result(const std::filesystem::path& folder);

// Name and details of the rasteriser's last error after a failed document load.
std::string last_error_text(const Api& api);

}  // namespace kurlo::printer::pdfium
