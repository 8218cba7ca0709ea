// The Spanish texts that the application's own commands answer to pages.
#pragma once

#include <string>
#include <string_view>

namespace kurlo::app::msg {

// Tenant API.
inline std::string unknown_lookup_kind(std::string_view kind) {
  // The kind is echoed as the page sent it; fetch_terminal_tenant_at answers this for any kind
  // other than slug or hostname.
  return "Tipo de búsqueda desconocido: " + std::string(kind);
}
// Answered by redeem_terminal_code_at when the code is not exactly six ASCII digits, before any
// connection is made.
inline constexpr std::string_view PAIRING_CODE_SIX_DIGITS = "El código son seis dígitos";
inline std::string connection_setup_failed(std::string_view why) {
  return "No se pudo preparar la conexión: " + std::string(why);
}
// The address is the endpoint without its query string, so a looked-up value never shows in this
// text.
inline std::string cannot_connect(std::string_view address, std::string_view why) {
  return "No se pudo conectar con " + std::string(address) + ": " + std::string(why);
}

// Navigation: open_external and forget_tenant.
inline constexpr std::string_view LINK_NOT_OPENED = "No se pudo abrir el enlace";
// Carries the opener's own error after the fixed prefix; LINK_NOT_OPENED alone answers addresses
// refused before anything is launched.
inline std::string link_not_opened(std::string_view why) {
  return "No se pudo abrir el enlace: " + std::string(why);
}
inline constexpr std::string_view PAIRING_PAGE_UNRESOLVED = "No se pudo resolver la página de alta del shell";
inline std::string pairing_address_invalid(std::string_view why) {
  return "Dirección de alta inválida: " + std::string(why);
}
inline std::string back_to_pairing_failed(std::string_view why) {
  return "No se pudo volver a la pantalla de alta: " + std::string(why);
}

}  // namespace kurlo::app::msg
