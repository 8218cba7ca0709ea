// The descriptor holder closes exactly what it owns, and write_all delivers every byte across
// interrupted and short writes.
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kurlo {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhatItOwnsOnceAndReleasesOnRequest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int read_end = fds[0], write_end = fds[1];
  {
    UniqueFd a(read_end), b(write_end);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), read_end);
    // Taking another descriptor closes the one held before.
    moved = std::move(b);
    EXPECT_FALSE(is_open(read_end));
    EXPECT_TRUE(is_open(write_end));
    EXPECT_EQ(moved.release(), write_end);
    EXPECT_FALSE(moved);
  }
  // Released: still open after the holder went.
  EXPECT_TRUE(is_open(write_end));
  ::close(write_end);
}

void on_signal(int) {}

TEST(WriteAll, DeliversEveryByteThroughInterruptedAndShortWrites) {
  // No SA_RESTART: a signal ends a blocked write early, with part of the data or none of it.
  struct sigaction action {
  }, previous{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);

  std::vector<std::uint8_t> data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 131 + (i >> 12));

  std::vector<std::uint8_t> received;
  std::thread drain([&] {
    std::uint8_t buffer[1000];
    for (;;) {
      const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
  });
  const pthread_t writing = ::pthread_self();
  std::atomic<bool> done = false;
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writing, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  const bool written = write_all(writer.get(), data.data(), data.size());
  const int error = errno;
  done = true;
  interrupter.join();
  writer.reset();
  drain.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(written) << std::strerror(error);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, ReportsTheFailureWithErrno) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  reader.reset();
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const char byte = 'x';
  errno = 0;
  EXPECT_FALSE(write_all(writer.get(), &byte, 1));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace kurlo
