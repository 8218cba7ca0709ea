// Texts of the self-update, in one place.
#pragma once

#include <string>
#include <string_view>

namespace kurlo::updater::msg {

// Used both as the error status text and as the failed command's message.
inline constexpr std::string_view kNotReady = "not_ready";

// Kinds of the standard-error lines below, as their summaries name them.
inline constexpr std::string_view kCheckFailedLine = "No se pudo revisar …: …";
// These summaries name the kind of standard-error line; the functions below give the full text.
inline constexpr std::string_view kDownloadFailedLine = "No se pudo bajar la versión nueva: …";
inline constexpr std::string_view kApplyFailedLine = "No se pudo actualizar desde …: …";
// The endpoint goes in verbatim, with its placeholder left in place.
inline std::string check_failed(std::string_view endpoint, std::string_view error) {
  return "No se pudo revisar " + std::string(endpoint) + ": " + std::string(error);
}
inline std::string download_failed(std::string_view error) {
  return "No se pudo bajar la versión nueva: " + std::string(error);
}
inline std::string apply_failed(std::string_view endpoint, std::string_view error) {
  return "No se pudo actualizar desde " + std::string(endpoint) + ": " + std::string(error);
}
// Used only for downloads whose signature did not verify.
inline std::string signature_not_verified(std::string_view error) {
  return "La firma no verificó: " + std::string(error);
}
// Wraps the URL parser's error for an unparsable endpoint.
inline std::string invalid_address(std::string_view error) {
  return "dirección inválida: " + std::string(error);
}

}  // namespace kurlo::updater::msg
