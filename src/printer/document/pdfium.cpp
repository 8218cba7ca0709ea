/*
 * Loads the PDF rasteriser's shared library from a folder with dlopen, binds each entry point of
 * Api by name, and initialises the library once all are found. pdfium_load_result keeps the first
 * outcome in a function-local static, so the folder passed on any later call has no effect.
 * last_error_text turns the library's last error code into a named Spanish text.
 */
#include "printer/document/pdfium.hpp"

#include <dlfcn.h>

#include <format>
#include <optional>

namespace kurlo::printer::pdfium {
namespace {

// dlerror returns null when no error is pending, so a fixed text stands in.
std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "error desconocido";
}

// Binds one entry point by name. The dlerror() call first clears any old message, so the text
// reported belongs to this lookup.
template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& error) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (!sym) {
    error = std::format("EntryPointMissing: {}: {}", name, dl_error());
    return false;
  }
  // POSIX lets the object pointer from dlsym be cast to a function pointer of the slot's type.
  slot = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

// The same path is used by load_pdfium and by any other caller, so the file name is defined in one
// place.
std::filesystem::path library_path(const std::filesystem::path& folder) { return folder / "libpdfium.so"; }

Result<Api> load_pdfium(const std::filesystem::path& folder) {
  const auto path = library_path(folder);
  // The library stays loaded for the life of the process.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Errors carry a name prefix, like the rasteriser's own texts.
  if (!lib) return fail(std::format("LoadLibraryError: {}", dl_error()));

  Api api{};
  std::string error;
  // The && chain stops at the first missing symbol, so `error` names that one; slots after it stay
  // null from Api{}.
  bool ok = bind(lib, "FPDF_InitLibrary", api.init_library, error) &&
            bind(lib, "FPDF_GetLastError", api.get_last_error, error) &&
            bind(lib, "FPDF_LoadMemDocument", api.load_mem_document, error) &&
            bind(lib, "FPDF_CloseDocument", api.close_document, error) &&
            bind(lib, "FPDF_GetPageCount", api.get_page_count, error) &&
            bind(lib, "FPDF_LoadPage", api.load_page, error) &&
            bind(lib, "FPDF_ClosePage", api.close_page, error) &&
            bind(lib, "FPDF_GetPageWidthF", api.get_page_width_f, error) &&
            bind(lib, "FPDF_GetPageHeightF", api.get_page_height_f, error) &&
            bind(lib, "FPDFBitmap_CreateEx", api.bitmap_create_ex, error) &&
            bind(lib, "FPDFBitmap_FillRect", api.bitmap_fill_rect, error) &&
            bind(lib, "FPDF_RenderPageBitmap", api.render_page_bitmap, error) &&
            bind(lib, "FPDF_GetFormType", api.get_form_type, error) &&
            bind(lib, "FPDFDOC_InitFormFillEnvironment", api.init_form_fill_environment, error) &&
            bind(lib, "FPDFDOC_ExitFormFillEnvironment", api.exit_form_fill_environment, error) &&
            bind(lib, "FPDF_FFLDraw", api.ffl_draw, error) &&
            bind(lib, "FPDFBitmap_GetBuffer", api.bitmap_get_buffer, error) &&
            bind(lib, "FPDFBitmap_GetWidth", api.bitmap_get_width, error) &&
            bind(lib, "FPDFBitmap_GetHeight", api.bitmap_get_height, error) &&
            bind(lib, "FPDFBitmap_GetStride", api.bitmap_get_stride, error) &&
            bind(lib, "FPDFBitmap_Destroy", api.bitmap_destroy, error);
  if (!ok) {
    // On failure the library is unloaded; on success it is never closed.
    dlclose(lib);
    return fail(error);
  }
  // Runs only after every slot is bound, and only once a process when reached through
  // pdfium_load_result.
  api.init_library();
  return api;
}

const Result<Api>& pdfium_load_result(const std::filesystem::path& folder) {
  // A function-local static: the first caller loads while any other waits, and the outcome,
  // failure included, is final.
  static const Result<Api> result = load_pdfium(folder);
  return result;
}

std::string last_error_text(const Api& api) {
  // Each known code maps to a name and an explanation; any other keeps its number.
  switch (api.get_last_error()) {
    // Code 0 means the library reported no error, and the text says so.
    case 0:
      return "Success: la biblioteca no informó el error";
    case 1:
      return "UnknownError: error desconocido";
    case 2:
      return "FileError: no se encontró o no se pudo abrir el archivo";
    case 3:
      return "FormatError: el archivo no es un PDF o está dañado";
    case 4:
      return "PasswordError: el documento pide contraseña";
    case 5:
      return "SecurityError: esquema de seguridad no admitido";
    case 6:
      return "PageError: página no encontrada o con contenido dañado";
    default:
      return std::format("UnknownError: código {}", api.get_last_error());
  }
}

}  // namespace kurlo::printer::pdfium
