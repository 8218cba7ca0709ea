#include "common/unique_fd.hpp"

#include <cerrno>

namespace kurlo {

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // No progress on a non-empty write: stop rather than spin.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kurlo
