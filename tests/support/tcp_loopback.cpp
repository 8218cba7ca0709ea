/*
 * Provides loopback TCP peers on ports the kernel picks. A sink's thread serves one connection at
 * a time and records each one's bytes, peer port and close time under a mutex. A listener has its
 * only queue slot already taken. A peer accepts into a small receive buffer and never reads. A
 * byte on its wake pipe ends the sink's thread; shutting its listener down ends the stalled
 * peer's.
 */
#include "support/tcp_loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kurlo::test {
namespace {

// Port 0 in the address lets the kernel pick a free port, which port_of reads back.
int listen_loopback(int backlog, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen so accepted sockets inherit it.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::uint16_t peer_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Connections the kernel has queued on a listener for accept (TCP_INFO gives a listener's queue).
std::size_t queued_for_accept(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_unacked;
}

// connect returns at once on a non-blocking socket, so the caller does not wait for the handshake.
// Its result is not checked.
int connect_nonblocking(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

}  // namespace

TcpSink::TcpSink() {
  listen_fd_ = listen_loopback(16);
  port_ = port_of(listen_fd_);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The thread starts last, after the listener and wake pipe it polls exist.
  thread_ = std::thread([this] { serve(); });
}

TcpSink::~TcpSink() {
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpSink::serve() {
  for (;;) {
    // The connection may end before it is accepted: its end is dated from here on.
    const auto waited_before = waited_for_processor({gettid()});
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // The peer port lets connections_so_far recognize its own connection.
    Finished f{.peer_port = peer_port_of(conn)};
    std::uint8_t buf[65536];
    for (;;) {
      pollfd q[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(q, 2, -1) < 0) continue;
      if (q[1].revents) {
        close(conn);
        return;
      }
      ssize_t n = read(conn, buf, sizeof buf);
      if (n > 0) {
        f.bytes.insert(f.bytes.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The close time is now, moved back by how much waited_for_processor grew during this
      // connection. A growth of 5 ms dates the close 5 ms earlier.
      f.closed = std::chrono::steady_clock::now() - (waited_for_processor({gettid()}) - waited_before);
      break;
    }
    close(conn);
    std::lock_guard lock(mutex_);
    done_.push_back(std::move(f));
  }
}

std::optional<std::vector<std::uint8_t>> TcpSink::connection(std::size_t n,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Answers a copy of the bytes, taken under the lock.
      if (done_.size() > n) return done_[n].bytes;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::vector<std::uint8_t>> TcpSink::connections_so_far() {
  // The sink serves one connection after another, in the order the kernel queued them.
  const int own = connect_nonblocking(port_);
  pollfd p{own, POLLOUT, 0};
  poll(&p, 1, static_cast<int>(kEventLimit.count()));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(own, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t own_port = ntohs(addr.sin_port);
  close(own);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t n = 0;; ++n) {
    if (!connection(n)) return out;
    std::lock_guard lock(mutex_);
    // Stops at the sink's own connection. connection(n) timing out on one that stays open also
    // ends the walk.
    if (done_[n].peer_port == own_port) return out;
    out.push_back(done_[n].bytes);
  }
}

std::size_t TcpSink::finished_connections() {
  std::lock_guard lock(mutex_);
  return done_.size();
}

std::chrono::steady_clock::time_point TcpSink::closed_at(std::size_t n) {
  std::lock_guard lock(mutex_);
  // at throws std::out_of_range when connection n has not finished.
  return done_.at(n).closed;
}

FullListener::FullListener() {
  listen_fd_ = listen_loopback(0);
  port_ = port_of(listen_fd_);
  // Backlog 0 still queues one connection; take that slot.
  fillers_.push_back(connect_nonblocking(port_));
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  // A throwing constructor runs no destructor, so the filler and listener are closed on failure.
  while (queued_for_accept(listen_fd_) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      close(fillers_.back());
      close(listen_fd_);
      throw std::runtime_error("the listener's queue stayed empty");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FullListener::~FullListener() {
  for (int fd : fillers_) close(fd);
  close(listen_fd_);
}

StalledPeer::StalledPeer() {
  // Backlog 4 and a 1024-byte receive buffer. The thread accepts one connection within 60 seconds
  // and never reads from it.
  listen_fd_ = listen_loopback(4, 1024);
  port_ = port_of(listen_fd_);
  thread_ = std::thread([this] {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 60000) > 0) conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  });
}

StalledPeer::~StalledPeer() {
  // Shutting the listener down wakes the accepting thread if nobody connected.
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  if (conn_fd_ >= 0) close(conn_fd_);
  close(listen_fd_);
}

std::uint16_t closed_port() {
  int fd = listen_loopback(1);
  // Binding and then closing yields a port the kernel just handed out, with no listener left on
  // it.
  std::uint16_t port = port_of(fd);
  close(fd);
  return port;
}

}  // namespace kurlo::test
