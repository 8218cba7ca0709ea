#include "common/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kurlo {

bool open_standard_descriptors() noexcept {
  bool all = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, so this one when nothing else runs yet.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      (void)::dup2(null, fd);
      ::close(null);
    }
    if (::fcntl(fd, F_GETFD) == -1) all = false;
  }
  return all;
}

}  // namespace kurlo
