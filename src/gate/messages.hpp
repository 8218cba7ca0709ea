// The texts that open_gate answers to pages, in one place.
#pragma once

#include <cstdint>
#include <format>
#include <string>
#include <string_view>

namespace kurlo::gate::msg {

// Each constant is a complete refusal text that pulse_gate or decode_payload returns unchanged.
inline constexpr std::string_view kEmptyPulse = "El pulso de la puerta está vacío";
inline constexpr std::string_view kOddDigits = "El pulso de la puerta tiene un número impar de dígitos";
// Returned when the transport is "tcp" but host is empty.
inline constexpr std::string_view kMissingHost = "Falta la dirección del relevador de la puerta";
inline constexpr std::string_view kMissingPort = "Falta el puerto serie de la puerta";

// pair is the slice parse_hex_pair widened to whole characters, so it can be longer than two
// bytes.
inline std::string not_a_hex_byte(std::string_view pair) {
  return std::format("«{}» no es un byte hexadecimal", pair);
}
inline std::string unknown_transport(std::string_view transport) {
  return std::format("Transporte de puerta desconocido: {}", transport);
}
// The port is formatted as a number after a colon, e.g. host:5000.
inline std::string opened_tcp(std::string_view host, std::uint16_t port) {
  return std::format("Puerta abierta en {}:{}", host, port);
}
inline std::string opened_serial(std::string_view port) { return std::format("Puerta abierta por {}", port); }

}  // namespace kurlo::gate::msg
