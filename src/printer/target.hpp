// Where a stream of printer bytes goes, as pages name it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/record.hpp"

namespace kurlo::printer {

struct SerialTarget {
  std::string port;
  std::uint32_t baud_rate = 9600;
};
struct NetworkTarget {
  std::string host;
  std::uint16_t port = 9100;
};
struct SystemTarget {
  std::string queue;  // spooler queue name
};

struct PrinterTarget {
  using Serial = SerialTarget;
  using Network = NetworkTarget;
  using System = SystemTarget;
  std::variant<Serial, Network, System> variant;
};

// Object form {"kind": ..., fields} or array form [kind, fields...].
Status read_value(const Json& j, PrinterTarget& out);

// "host:port" for a network target (no brackets for IPv6), else the port or queue name.
std::string destination_text(const PrinterTarget& target);

// Hands the finished stream to the transport of the target's variant; one attempt.
Status send_to_target(const PrinterTarget& target, std::span<const std::uint8_t> bytes);

}  // namespace kurlo::printer
