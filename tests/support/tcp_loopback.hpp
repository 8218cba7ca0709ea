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

#include "support/timing.hpp"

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
  std::optional<std::vector<std::uint8_t>> connection(std::size_t n,
                                                      std::chrono::milliseconds timeout = kEventLimit);
  // The bytes of every connection made before this call, once each has closed: a connection of
  // the sink's own, made now, is served after them. Those before the first that stays open, when one
  // does (found after kEventLimit).
  std::vector<std::vector<std::uint8_t>> connections_so_far();
  std::size_t finished_connections();
  // When the n-th connection closed (known once connection(n) answered): when the sink, ready for it,
  // saw its end, less the time the sink's thread waited for a processor meanwhile (what a loaded
  // machine adds).
  std::chrono::steady_clock::time_point closed_at(std::size_t n);

 private:
  struct Finished {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point closed;
    std::uint16_t peer_port = 0;
  };
  void serve();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Finished> done_;
  std::thread thread_;
};

// A listener with backlog 0 that never accepts, its one queue slot already taken (the constructor
// waits until the kernel has queued the connection that takes it): the next connection attempt gets
// no answer.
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
