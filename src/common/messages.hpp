// Error texts of the URL rules, as pages and callers receive them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kurlo::msg {

inline constexpr std::string_view kMissingScheme = "dirección relativa sin dirección base";
inline constexpr std::string_view kMissingHost = "falta el host";
inline constexpr std::string_view kEmptyHost = "el host está vacío";
inline constexpr std::string_view kInvalidPort = "puerto inválido";
inline constexpr std::string_view kPortOutOfRange = "el puerto está fuera de rango";
inline constexpr std::string_view kInvalidIpv4 = "dirección IPv4 inválida";
inline constexpr std::string_view kInvalidIpv6 = "dirección IPv6 inválida";
inline constexpr std::string_view kUnclosedIpv6 = "dirección IPv6 sin cerrar";
inline constexpr std::string_view kNonAsciiHost = "host con caracteres no ASCII (no admitido)";
// Control bytes, below 0x20 or DEL, are named by code point because they would not show: a tab
// gives "U+0009". Any other byte, non-ASCII ones included, is quoted as that single raw byte.
inline std::string forbidden_host_char(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
    char code[8];
    // The double cast keeps a byte such as 0x1f from sign-extending, and eight bytes hold "U+"
    // with four hex digits and the terminator.
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return std::string("carácter de control ") + code + " no permitido en el host";
  }
  return std::string("carácter «") + c + "» no permitido en el host";
}

}  // namespace kurlo::msg
