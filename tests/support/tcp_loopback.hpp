// TCP peers on 127.0.0.1 for transport tests: one that keeps what it receives, one whose accept
// queue is full, one that accepts and never reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kurlo::test {

// Accepts connections one after another and keeps the bytes of each until its peer closes.
class TcpSink {
 public:
  TcpSink();
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes of the n-th finished connection (0-based), waiting until it has closed.
  std::optional<std::vector<std::uint8_t>> connection(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t finished_connections();
  // When the n-th connection closed (known once connection(n) answered).
  std::chrono::steady_clock::time_point closed_at(std::size_t n);

 private:
  void serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> done_;
  std::vector<std::chrono::steady_clock::time_point> closed_;
  std::thread thread_;
};

// A listener with backlog 0 that never accepts, its one queue slot already taken: the next
// connection attempt gets no answer.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// Accepts with a tiny receive buffer and never reads, so a large send stalls.
class StalledPeer {
 public:
  StalledPeer();
  ~StalledPeer();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace kurlo::test
