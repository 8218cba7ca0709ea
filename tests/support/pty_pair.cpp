// termios2 gives the exact speed of a terminal, whatever its value.
#include "support/pty_pair.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace kurlo::test {
namespace fs = std::filesystem;
namespace {

// Opens an end without taking it as controlling terminal and without blocking, then clears the
// input, output and local flags. That means no echo, no line editing and no translation of line
// ends, so bytes come out as written.
int open_raw(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  termios2 t{};
  ioctl(fd, TCGETS2, &t);
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  ioctl(fd, TCSETS2, &t);
  return fd;
}

}  // namespace

PtyPair::PtyPair() {
  std::string templ = (fs::temp_directory_path() / "kurlo-pty-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  // socat links two new pseudo-terminals and makes a and b symbolic links to them. The loop waits
  // until both links exist.
  socat_ = ChildProcess({"/usr/bin/socat", "pty,raw,echo=0,link=" + a(), "pty,raw,echo=0,link=" + b()});
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (!(fs::exists(a()) && fs::exists(b()))) {
    if (!socat_.running() || std::chrono::steady_clock::now() > deadline) {
      // A throwing constructor runs no destructor, so socat and the folder are removed here.
      socat_.stop();
      fs::remove_all(dir_);
      throw std::runtime_error("socat did not make the terminals");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fd_b_ = open_raw(b());
  // End a is opened with its settings untouched, so output_baud_a and raw_8n1_a report what the
  // code under test left.
  fd_a_ = ::open(a().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

PtyPair::~PtyPair() {
  if (fd_a_ >= 0) ::close(fd_a_);
  if (fd_b_ >= 0) ::close(fd_b_);
  socat_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Each read takes up to 4096 bytes, so more than count may come back: with 10 bytes waiting, count
// 1 answers all 10. A poll time-out or error loops back until the deadline ends the loop.
std::vector<std::uint8_t> PtyPair::read_b(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buf[4096];
  while (out.size() < count) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_b_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd_b_, buf, sizeof buf);
    if (n > 0) out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// With pid 4242 the mark is kurlo4242mark. Bytes are gathered until they end with it, then its 13
// bytes are cut off. A mark that does not arrive within kEventLimit throws.
std::vector<std::uint8_t> PtyPair::read_b_so_far() {
  // Letters and digits only: no line setting a program may have left on end a changes them.
  const std::string mark = "kurlo" + std::to_string(getpid()) + "mark";
  if (::write(fd_a_, mark.data(), mark.size()) != static_cast<ssize_t>(mark.size()))
    throw std::runtime_error("cannot write to " + a());
  std::vector<std::uint8_t> out;
  const auto ends_with_mark = [&] {
    return out.size() >= mark.size() && std::equal(mark.begin(), mark.end(), out.end() - mark.size());
  };
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (!ends_with_mark()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the mark never came out of " + b());
    const auto more = read_b(1, left);
    out.insert(out.end(), more.begin(), more.end());
  }
  out.resize(out.size() - mark.size());
  return out;
}

// Answers 0 when the settings cannot be read.
std::uint32_t PtyPair::output_baud_a() const {
  termios2 t{};
  if (ioctl(fd_a_, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

bool PtyPair::raw_8n1_a() const {
  termios2 t{};
  if (ioctl(fd_a_, TCGETS2, &t) != 0) return false;
  // Checks for eight data bits, no parity, one stop bit, no hardware or software flow control, no
  // output processing and no line editing.
  return (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB | CRTSCTS)) &&
         !(t.c_iflag & (IXON | IXOFF)) && !(t.c_oflag & OPOST) && !(t.c_lflag & ICANON);
}

}  // namespace kurlo::test
