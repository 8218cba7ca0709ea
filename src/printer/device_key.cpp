/*
 * Builds device-key texts so that requests for one device can be matched. TCP hosts are keyed by
 * their parsed numeric address or else their lower-cased name, serial ports by the major:minor
 * numbers of the character device their path leads to, and queues by their lower-cased name. Each
 * kind starts with its own prefix ("tcp address", "tcp name", "serial device", "serial path",
 * "queue"), so keys of different kinds differ. device_key picks one of these from the
 * PrinterTarget variant.
 */
#include "printer/device_key.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <format>
#include <memory>

#include "common/ascii.hpp"
#include "printer/serial_device.hpp"

namespace kurlo::printer {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const {
    if (p) freeaddrinfo(p);
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii::to_lower(c);
  return out;
}

// The address a numeric host parses to, as the resolver reads it before any lookup (so "127.1" is
// 127.0.0.1), in its usual text; empty for a name.
std::string address_text(const std::string& host) {
  // c_str would cut the text at the NUL, so such a host is keyed by name.
  if (host.find('\0') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No lookup is made; a name fails here and gets an empty result.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return {};
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  char text[NI_MAXHOST] = {};
  // Only the first result is used.
  if (list->ai_family == AF_INET6) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof v4);
      return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) : std::string();
    }
  }
  if (::getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  // Brackets keep the port readable after the last colon, e.g. "tcp address [::1]:9100".
  return list->ai_family == AF_INET6 ? std::format("[{}]", text) : std::string(text);
}

}  // namespace

std::string tcp_device_key(std::string_view host, std::uint16_t port) {
  const std::string address = address_text(std::string(host));
  if (!address.empty()) return std::format("tcp address {}:{}", address, port);
  return std::format("tcp name {}:{}", lower(host), port);
}

std::string serial_device_key(std::string_view port) {
  const std::string path = serial_device_path(port);
  struct stat st {};
  // stat follows links, so two paths to one device give the same major:minor key.
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
    return std::format("serial device {}:{}", major(st.st_rdev), minor(st.st_rdev));
  // Used for a missing path, a path holding a NUL, or anything that is not a character device.
  return std::format("serial path {}", path);
}

std::string queue_device_key(std::string_view queue) { return std::format("queue {}", lower(queue)); }

std::string device_key(const PrinterTarget& target) {
  struct Visitor {
    std::string operator()(const PrinterTarget::Serial& s) const { return serial_device_key(s.port); }
    std::string operator()(const PrinterTarget::Network& n) const { return tcp_device_key(n.host, n.port); }
    std::string operator()(const PrinterTarget::System& s) const { return queue_device_key(s.queue); }
  };
  return std::visit(Visitor{}, target.variant);
}

}  // namespace kurlo::printer
