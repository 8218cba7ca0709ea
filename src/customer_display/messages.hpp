// Texts of the customer display: what pages receive and what goes to standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kurlo::display::msg {

inline constexpr std::string_view kMainWindowNotOpen = "La ventana principal no está abierta";

inline constexpr std::string_view kCustomerTitle = "Pantalla del cliente";
inline constexpr std::string_view kMenuTitle = "Pantalla de menú";
inline constexpr std::string_view kIdentifyTitle = "Identificar monitor";

// Validation codes the pages match on; not sentences for the cashier.
inline std::string role_twice(std::string_view role) {
  return "display-outputs/" + std::string(role) + "-twice";
}
inline constexpr std::string_view kMonitorShared = "display-outputs/monitor-shared";

// Kinds of the standard-error lines below, as their summaries name them.
inline constexpr std::string_view kOpenFailedLine = "no se pudo abrir …: …";
inline constexpr std::string_view kIdentifyFailedLine = "no se pudo identificar el monitor …: …";
inline std::string open_failed(std::string_view title, std::string_view error) {
  return "no se pudo abrir " + std::string(title) + ": " + std::string(error);
}
inline std::string identify_failed(std::size_t number, std::string_view error) {
  return "no se pudo identificar el monitor " + std::to_string(number) + ": " + std::string(error);
}
// The overlays could not be given their closer, so they were closed at once.
inline constexpr std::string_view kIdentifyNotScheduled =
    "No se pudo programar el cierre de la identificación";

}  // namespace kurlo::display::msg
