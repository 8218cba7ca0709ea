#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

int connect_until(int fd, const addrinfo& ai, Clock::time_point deadline) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!wait_for(fd, POLLOUT, deadline)) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// One name lookup on a thread of its own: the caller stops waiting at its deadline, the resolver
// may go on until its own time-outs end (seconds to minutes), and the answer then goes with the
// last holder.
struct Lookup {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  int rc = 0;
  int error = 0;
  AddrInfoPtr list;
};

// Lookups still running, their callers gone or not: each holds a thread and a socket.
std::atomic<std::size_t> running_lookups{0};

struct Resolved {
  int rc = 0;
  int error = 0;  // errno, for EAI_SYSTEM
  AddrInfoPtr list;
  std::string refused;  // why no lookup was made or waited for
};

Resolved resolve(const std::string& host, const std::string& service, const addrinfo& hints,
                 Clock::time_point deadline) {
  Resolved out;
  // An address needs no resolver.
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* raw = nullptr;
  out.rc = ::getaddrinfo(host.c_str(), service.c_str(), &numeric, &raw);
  out.error = errno;
  out.list.reset(raw);
  if (out.rc != EAI_NONAME) return out;

  if (running_lookups.fetch_add(1) >= kMaxRunningLookups) {
    running_lookups.fetch_sub(1);
    out.refused = msg::tcp_lookup_limit(kMaxRunningLookups);
    return out;
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service, hints] {
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
      const int error = errno;
      // The resolver has answered: the next call may have a lookup of its own.
      running_lookups.fetch_sub(1);
      {
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->error = error;
        lookup->list.reset(found);
        lookup->done = true;
      }
      lookup->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    running_lookups.fetch_sub(1);
    out.rc = EAI_SYSTEM;
    out.error = e.code().value();
    return out;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->answered.wait_until(lock, deadline, [&] { return lookup->done; })) {
    out.refused = error_text(ETIMEDOUT);
    return out;
  }
  out.rc = lookup->rc;
  out.error = lookup->error;
  out.list = std::move(lookup->list);
  return out;
}

}  // namespace

Status send_tcp(std::string_view host_view, std::uint16_t port, std::span<const std::uint8_t> bytes) {
  // The name lookup and the connect share one deadline: a resolver that never answers holds the
  // caller (a thread for devices) no longer than a printer that never answers.
  const auto connect_deadline = Clock::now() + kTcpConnectTimeout;
  const std::string host(host_view);
  const std::string service = std::to_string(port);

  // A NUL inside the host would silently shorten the name the resolver sees.
  if (host.find('\0') != std::string::npos)
    return fail(msg::tcp_resolve_failed(host, port, gai_strerror(EAI_NONAME)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  Resolved resolved = resolve(host, service, hints, connect_deadline);
  if (!resolved.refused.empty()) return fail(msg::tcp_resolve_failed(host, port, resolved.refused));
  if (resolved.rc != 0) {
    std::string why = resolved.rc == EAI_SYSTEM ? error_text(resolved.error) : gai_strerror(resolved.rc);
    return fail(msg::tcp_resolve_failed(host, port, why));
  }
  if (!resolved.list) return fail(msg::tcp_no_address(host, port));
  const addrinfo& first = *resolved.list;

  UniqueFd sock(
      ::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
  if (!sock) return fail(msg::tcp_connect_failed(host, port, error_text(errno)));
  if (int err = connect_until(sock.get(), first, connect_deadline); err != 0)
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
