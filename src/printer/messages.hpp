// The texts that printing commands answer to pages, in one place.
#pragma once

#include <cstdint>
#include <format>
#include <string>
#include <string_view>

namespace kurlo::printer::msg {

inline std::string raw_sent(std::string_view destination) {
  return std::format("Datos enviados a {}", destination);
}
inline std::string ticket_sent(std::string_view destination) {
  return std::format("Impresion enviada a {}", destination);
}

// TCP
inline std::string tcp_resolve_failed(std::string_view host, std::uint16_t port, std::string_view why) {
  return std::format("No se pudo resolver {}:{}: {}", host, port, why);
}
// Why no lookup was made: the reason part of tcp_resolve_failed.
inline std::string tcp_lookup_limit(std::size_t limit) {
  return std::format(
      "name lookup limit reached: {} earlier lookups are still waiting for the resolver's answer", limit);
}
inline std::string tcp_no_address(std::string_view host, std::uint16_t port) {
  return std::format("No se pudo resolver {}:{}", host, port);
}
inline std::string tcp_connect_failed(std::string_view host, std::uint16_t port, std::string_view why) {
  return std::format("No se pudo conectar a {}:{}: {}", host, port, why);
}
inline std::string tcp_configure_failed(std::string_view host, std::uint16_t port, std::string_view why) {
  return std::format("No se pudo configurar el envio a {}:{}: {}", host, port, why);
}
inline std::string tcp_write_failed(std::string_view host, std::uint16_t port, std::string_view why) {
  return std::format("Error al imprimir en {}:{}: {}", host, port, why);
}

// Serial
inline std::string serial_open_failed(std::string_view port, std::uint32_t baud, std::string_view why) {
  return std::format("No se pudo abrir el puerto {} a {} baudios: {}", port, baud, why);
}
// A page's serial target is never somebody's terminal.
inline std::string serial_port_is_console(std::string_view port, std::uint32_t baud) {
  return serial_open_failed(port, baud, "es una consola virtual, no un puerto serie");
}
inline std::string serial_port_is_terminal(std::string_view port, std::uint32_t baud) {
  return serial_open_failed(port, baud,
                            "es la terminal interactiva de un programa en marcha, no un puerto serie");
}
inline std::string serial_terminals_unknown(std::string_view port, std::uint32_t baud, std::string_view why) {
  return serial_open_failed(port, baud,
                            std::format("no se pudo comprobar si es la terminal de un programa: {}", why));
}
inline std::string serial_write_failed(std::string_view port, std::string_view why) {
  return std::format("Error al imprimir en {}: {}", port, why);
}
inline std::string serial_flush_failed(std::string_view port, std::string_view why) {
  return std::format("Error al enviar datos a {}: {}", port, why);
}

// Spooler; the numbers are the spooler's status codes.
inline constexpr std::string_view kChooseSystemPrinter = "Elige una impresora del sistema";
inline std::string printer_not_found(std::string_view queue, unsigned code) {
  return std::format("No se encontró la impresora {} (error {})", queue, code);
}
inline std::string ticket_refused(std::string_view queue, unsigned code) {
  return std::format("La impresora {} no aceptó el ticket (error {})", queue, code);
}
inline std::string ticket_not_sent(std::string_view queue, unsigned code) {
  return std::format("No se pudo mandar el ticket a {} (error {})", queue, code);
}

// Listing
inline std::string ports_not_listed(std::string_view why) {
  return std::format("No se pudieron listar los puertos: {}", why);
}
inline std::string printers_not_listed(unsigned code) {
  return std::format("No se pudieron listar las impresoras del sistema (error {})", code);
}

}  // namespace kurlo::printer::msg
