#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/unique_fd.hpp"
#include "printer/messages.hpp"
#include "printer/transport.hpp"

namespace kurlo::printer {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const {
    if (p) freeaddrinfo(p);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::string error_text(int err) { return std::strerror(err); }

// Waits for `events` on fd until the deadline; false with errno set on time-out or failure.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int connect_with_timeout(int fd, const addrinfo& ai) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!wait_for(fd, POLLOUT, Clock::now() + kTcpConnectTimeout)) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

Status send_tcp(std::string_view host_view, std::uint16_t port, std::span<const std::uint8_t> bytes) {
  const std::string host(host_view);
  const std::string service = std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  // A NUL inside the host would silently shorten the name the resolver sees.
  int rc = host.find('\0') != std::string::npos ? EAI_NONAME
                                                : ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  AddrInfoPtr list(raw);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? error_text(errno) : gai_strerror(rc);
    return fail(msg::tcp_resolve_failed(host, port, why));
  }
  if (!list) return fail(msg::tcp_no_address(host, port));
  const addrinfo& first = *list;

  UniqueFd sock(
      ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
  if (!sock) return fail(msg::tcp_connect_failed(host, port, error_text(errno)));
  if (int err = connect_with_timeout(sock.get(), first); err != 0)
    return fail(msg::tcp_connect_failed(host, port, error_text(err)));

  timeval tv{};
  tv.tv_sec = kTcpSendTimeout.count() / 1000;
  tv.tv_usec = (kTcpSendTimeout.count() % 1000) * 1000;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail(msg::tcp_configure_failed(host, port, error_text(errno)));

  // The socket stays non-blocking: each send gets its own deadline, so a peer that stops reading
  // fails the write after the send time-out even when the kernel took part of it.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto deadline = Clock::now() + kTcpSendTimeout;
    for (;;) {
      ssize_t n = ::send(sock.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        break;
      }
      if (n == 0) return fail(msg::tcp_write_failed(host, port, error_text(EPIPE)));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(msg::tcp_write_failed(host, port, error_text(errno)));
      if (!wait_for(sock.get(), POLLOUT, deadline))
        return fail(msg::tcp_write_failed(host, port, error_text(errno)));
    }
  }
  return {};
}

}  // namespace kurlo::printer
