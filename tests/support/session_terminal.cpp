/*
 * Sets up a pseudo-terminal and forks a child that makes it the controlling terminal of a new
 * session, then becomes a long sleep. Before exec the child reports over a pipe whether it took
 * the terminal, and the constructor waits for that byte. release() ends the session before closing
 * both sides. output() reads the master side up to a mark written to the slave.
 */
#include "support/session_terminal.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/timing.hpp"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace kurlo::test {

SessionTerminal::SessionTerminal() {
  master_fd_ = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd_ < 0) throw std::runtime_error(std::string("no pseudo-terminal: ") + std::strerror(errno));
  char name[128];
  if (::grantpt(master_fd_) != 0 || ::unlockpt(master_fd_) != 0 ||
      ::ptsname_r(master_fd_, name, sizeof name) != 0) {
    ::close(master_fd_);
    throw std::runtime_error("cannot unlock the pseudo-terminal");
  }
  path_ = name;
  // O_NOCTTY keeps this process from taking the terminal itself.
  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int ready[2];
  if (slave_fd_ < 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
    release();
    throw std::runtime_error("cannot open " + path_);
  }

  // Everything the child needs is made before fork; after it the child only makes system calls.
  const char* argv[] = {"sleep", "3600", nullptr};
  const char* envp[] = {nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    char ok = 0;
    // setsid leaves the child with no controlling terminal, so TIOCSCTTY on the opened device can
    // make it the controlling terminal.
    if (::setsid() >= 0) {
      const int tty = ::open(name, O_RDWR | O_NOCTTY);
      if (tty >= 0 && ::ioctl(tty, TIOCSCTTY, 0) == 0 && ::dup2(tty, 0) == 0 && ::dup2(tty, 1) == 1 &&
          ::dup2(tty, 2) == 2)
        ok = 1;
    }
    // The byte is written before exec, because the pipe is close-on-exec and nothing could report
    // after.
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    if (ok) ::execve("/bin/sleep", const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  ::close(ready[1]);
  char ok = 0;
  pollfd p{ready[0], POLLIN, 0};
  // pid_ <= 0 means fork failed. A 0 byte, or no byte within kEventLimit, also counts as failure.
  const bool told = pid_ > 0 && ::poll(&p, 1, static_cast<int>(kEventLimit.count())) == 1 &&
                    ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  if (!told) {
    release();
    throw std::runtime_error("the session did not take " + path_ + " as its terminal");
  }
}

SessionTerminal::~SessionTerminal() { release(); }

void SessionTerminal::release() {
  end_session();
  if (slave_fd_ >= 0) ::close(slave_fd_);
  if (master_fd_ >= 0) ::close(master_fd_);
  slave_fd_ = master_fd_ = -1;
}

void SessionTerminal::end_session() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Retried on EINTR until the killed child is reaped.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<std::uint8_t> SessionTerminal::settings() const {
  termios2 t{};
  // Answers the whole termios2 struct as bytes, or empty when it cannot be read, so two calls
  // compare with ==.
  if (ioctl(slave_fd_, TCGETS2, &t) != 0) return {};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&t);
  return {bytes, bytes + sizeof t};
}

std::vector<std::uint8_t> SessionTerminal::output() {
  // Letters and digits only: no line setting a program may have left on the terminal changes them.
  const std::string mark = "kurlo" + std::to_string(getpid()) + "mark";
  if (::write(slave_fd_, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()))
    throw std::runtime_error("cannot write to " + path_);
  std::vector<std::uint8_t> out;
  const auto ends_with_mark = [&] {
    return out.size() >= mark.size() && std::equal(mark.begin(), mark.end(), out.end() - mark.size());
  };
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  std::uint8_t buf[4096];
  while (!ends_with_mark()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master_fd_, POLLIN, 0};
    // A poll error or a spent deadline throws. A poll time-out leaves revents empty, and the next
    // round finds no time left.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) < 0)
      throw std::runtime_error("the mark never came out of " + path_);
    if (!(p.revents & POLLIN)) continue;
    const ssize_t n = ::read(master_fd_, buf, sizeof buf);
    if (n > 0) out.insert(out.end(), buf, buf + n);
  }
  out.resize(out.size() - mark.size());
  return out;
}

}  // namespace kurlo::test
