// Which device a transport reaches, as one text: calls to one device keep their order while calls
// to other devices go on beside them. Every spelling that the transport takes to the same device
// gives the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "printer/target.hpp"

namespace kurlo::printer {

// A TCP endpoint: an address by the address it parses to (the one send_tcp connects to, an IPv4
// address mapped into IPv6 as IPv4), a name in lower case (names are looked up without regard to
// case). Two names for one address are two devices: telling them apart would take a name lookup.
std::string tcp_device_key(std::string_view host, std::uint16_t port);

// A serial port by the character device its path leads to (through links and either spelling of
// the name), or by its path when that is no character device (the transport then opens nothing).
std::string serial_device_key(std::string_view port);

// A spooler queue by its name as the spooler matches it: ASCII letters in either case.
std::string queue_device_key(std::string_view queue);

std::string device_key(const PrinterTarget& target);

}  // namespace kurlo::printer
