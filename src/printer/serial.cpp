// Serial ports through the kernel's termios2 interface, which takes any baud rate the driver does.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <format>
#include <string>
#include <thread>

#include "common/unique_fd.hpp"
#include "printer/messages.hpp"
#include "printer/serial_device.hpp"
#include "printer/terminal_use.hpp"
#include "printer/transport.hpp"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace kurlo::printer {
namespace {

using Clock = std::chrono::steady_clock;

std::string error_text(int err) { return std::strerror(err); }

bool is_tty_device(dev_t rdev) {
  // Unix98 pseudo-terminal slaves have no sysfs node.
  if (major(rdev) >= 136 && major(rdev) <= 143) return true;
  std::error_code ec;
  auto subsystem = std::filesystem::read_symlink(
      std::format("/sys/dev/char/{}:{}/subsystem", major(rdev), minor(rdev)), ec);
  return !ec && subsystem.filename() == "tty";
}

int configure(int fd, std::uint32_t baud) {
  if (baud == 0) return EINVAL;  // 0 baud means "hang up" to the driver, not a speed
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag &= ~(CBAUD | CSIZE | PARENB | CSTOPB | CRTSCTS | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CS8 | CREAD | CLOCAL;
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

// Opens the port only when it is a serial port: never a file or another kind of device, and never a
// terminal that a person may be typing at. The device is judged before it is opened, and the opened
// descriptor must be that same device, so nothing reaches a refused one, not even a line setting.
Result<UniqueFd> open_port(std::string_view port, const std::string& path, std::uint32_t baud) {
  auto failed = [&](int err) { return fail(msg::serial_open_failed(port, baud, error_text(err))); };
  if (path.find('\0') != std::string::npos || port.empty()) return failed(ENOENT);
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return failed(errno);
  if (!S_ISCHR(before.st_mode) || !is_tty_device(before.st_rdev)) return failed(ENOTTY);
  auto use = terminal_use(before.st_rdev);
  if (!use) return fail(msg::serial_terminals_unknown(port, baud, use.error()));
  if (*use == TerminalUse::kConsole) return fail(msg::serial_port_is_console(port, baud));
  if (*use == TerminalUse::kControlling) return fail(msg::serial_port_is_terminal(port, baud));
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failed(errno);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return failed(errno);
  if (!S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev || !::isatty(fd.get()))
    return failed(ENOTTY);
  if (int err = configure(fd.get(), baud); err != 0) return failed(err);
  return fd;
}

// Waits until fd accepts more output or the deadline passes.
int wait_writable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
  }
}

// Like tcdrain, but gives up when the queue stops shrinking for the time-out instead of hanging.
int drain(int fd) {
  int queued = INT_MAX;
  auto deadline = Clock::now() + kSerialTimeout;
  for (;;) {
    int now = 0;
    if (ioctl(fd, TIOCOUTQ, &now) != 0) return errno;
    if (now == 0) break;
    if (now < queued) {
      queued = now;
      deadline = Clock::now() + kSerialTimeout;
    }
    if (Clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The software queue is empty; this waits only for the last characters on the wire.
  if (ioctl(fd, TCSBRK, 1) != 0) return errno;
  return 0;
}

}  // namespace

std::string serial_device_path(std::string_view port) {
  if (port.find('/') != std::string_view::npos) return std::string(port);
  return std::format("/dev/{}", port);
}

Status send_serial(std::string_view port_view, std::uint32_t baud, std::span<const std::uint8_t> bytes) {
  const std::string port(port_view);
  auto opened = open_port(port, serial_device_path(port), baud);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(*opened);

  // Pending output would make close() wait for the driver's closing delay.
  auto discard = [&] { ioctl(fd.get(), TCFLSH, TCOFLUSH); };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int why = n == 0 ? EIO : errno;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      why = wait_writable(fd.get(), Clock::now() + kSerialTimeout);
    if (why != 0) {
      discard();
      return fail(msg::serial_write_failed(port, error_text(why)));
    }
  }
  if (int why = drain(fd.get()); why != 0) {
    discard();
    return fail(msg::serial_flush_failed(port, error_text(why)));
  }
  return {};
}

}  // namespace kurlo::printer
