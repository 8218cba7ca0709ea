// The texts that document printing answers to pages, in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <format>
#include <string>
#include <string_view>

namespace kurlo::printer::document::msg {

// Each constant views a string literal, so it lives for the whole program; a caller that needs an
// owned std::string copies it, as pages.cpp does with kPageRefused and kPageNotSent.
inline constexpr std::string_view kOnlySystemPrinter =
    "Un documento sólo sale por una impresora instalada en el sistema; la térmica imprime tickets";
inline constexpr std::string_view kChooseSystemPrinter = "Elige una impresora del sistema";
inline constexpr std::string_view kTooLarge = "El documento es demasiado grande para imprimirlo";
inline constexpr std::string_view kDamaged = "El documento llegó dañado; vuelve a generarlo";
inline constexpr std::string_view kEmpty = "El documento llegó vacío";
inline constexpr std::string_view kNotPdf = "Sólo se imprimen documentos PDF";
// `max` is formatted as a plain number: with 99 the text reads "entre 1 y 99".
inline std::string copies_out_of_range(std::uint16_t max) {
  return std::format("Se imprimen entre 1 y {} copias", max);
}
inline std::string app_folder_not_found(std::string_view why) {
  return std::format("No se encontró la carpeta de la app: {}", why);
}
// pages.cpp fills the placeholder with the helper's start error or its load error, for example a
// helper_not_started text.
inline std::string rasteriser_missing(std::string_view error) {
  return std::format("Falta el componente que dibuja PDF en esta instalación: {}", error);
}
// The placeholder holds the rasteriser's own text for a document it refused.
inline std::string open_failed(std::string_view error) {
  return std::format("No se pudo abrir el documento: {}", error);
}
inline std::string printer_not_found(std::string_view printer) {
  return std::format("No se encontró la impresora {}", printer);
}
// pages.cpp uses this when the device reports a width or height of zero or less.
inline std::string no_printable_area(std::string_view printer) {
  return std::format("La impresora {} no informó su área de impresión", printer);
}
inline std::string document_refused(std::string_view printer) {
  return std::format("La impresora {} no aceptó el documento", printer);
}
// The placeholder is an engine text below, or the helper's own reply for a page.
inline std::string render_failed(std::string_view error) {
  return std::format("No se pudo dibujar una página: {}", error);
}
// pages.cpp returns this when start_page fails; kPageNotSent is for a failed draw.
inline constexpr std::string_view kPageRefused = "La impresora rechazó la página";
inline constexpr std::string_view kPageNotSent = "No se pudo mandar la página a la impresora";
inline std::string document_sent(std::string_view printer) {
  return std::format("Documento enviado a {}", printer);
}

inline constexpr std::string_view kDefaultDocumentName = "Documento";

// The rasteriser's own error descriptions when its helper process is stopped or fails: they fill the
// placeholders of open_failed, render_failed and rasteriser_missing.
namespace engine {
// Returned by Helper::render when mapping the page memory fails.
inline std::string bitmap_not_created(int width, int height) {
  return std::format("BitmapCreationError: no se pudo crear un mapa de bits de {} × {}", width, height);
}
// pages.cpp uses this when a bitmap has no pixels, a size of zero or less, or a stride under four
// bytes a pixel.
inline constexpr std::string_view kNoPixels = "BitmapBufferError: el mapa de bits no tiene píxeles";
// The seconds come from whole_seconds, which rounds up: a 1500 ms step reads "2 s".
inline std::string open_timed_out(long seconds) {
  return std::format("TimeLimitExceeded: el documento no terminó de abrirse en {} s", seconds);
}
inline std::string page_timed_out(long seconds) {
  return std::format("TimeLimitExceeded: la página no terminó de dibujarse en {} s", seconds);
}
inline std::string document_timed_out(long seconds) {
  return std::format("TimeLimitExceeded: el documento no terminó de dibujarse en {} s", seconds);
}
inline std::string cpu_exhausted(long seconds) {
  return std::format("CpuLimitExceeded: el documento agotó sus {} s de procesador", seconds);
}
// Callers pass memory_bytes >> 20, so 536870912 bytes shows as 512 and any budget under 1 MiB
// shows as 0.
inline std::string memory_exhausted(std::size_t mib) {
  return std::format("MemoryLimitExceeded: el documento agotó sus {} MiB de memoria", mib);
}
// Used when the helper answers kOverBudget to a render of that size.
inline std::string page_over_memory(int width, int height, std::size_t mib) {
  return std::format("MemoryLimitExceeded: una página de {} × {} no cabe en {} MiB de memoria", width, height,
                     mib);
}
// `signal` is "SIG" plus the short name from sigabbrev_np, or just the number when the signal has
// no name.
inline std::string crashed_by_signal(std::string_view signal) {
  return std::format("EngineCrashed: el componente que dibuja PDF se cerró por la señal {}", signal);
}
// The code is -1 when the status shows neither a normal exit nor a signal.
inline std::string crashed_with_code(int code) {
  return std::format("EngineCrashed: el componente que dibuja PDF terminó con el código {}", code);
}
// Stands in for a reply of the wrong length, text that is not valid UTF-8, or a bitmap size that
// differs from the one asked for.
inline constexpr std::string_view kGarbled =
    "EngineCrashed: el componente que dibuja PDF respondió algo inválido";
// `why` is the strerror text of the errno or posix_spawn result.
inline std::string helper_not_started(std::string_view path, std::string_view why) {
  return std::format("HelperStartError: {}: {}", path, why);
}
}  // namespace engine

}  // namespace kurlo::printer::document::msg
