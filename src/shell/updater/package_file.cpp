#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shell/updater/updater.hpp"

namespace kurlo::shell::updater {
namespace {

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

std::unexpected<Error> failed(std::string_view what, const std::string& path, int err) {
  return std::unexpected(Error{ErrorKind::Other, std::string(what) + " " + path + ": " + std::strerror(err)});
}

}  // namespace

std::expected<PackageFile, Error> PackageFile::create() {
  // A fresh name, created here and nowhere else (O_EXCL), mode 0600.
  std::string path = temp_dir() + "/kurlo-update-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(Error{ErrorKind::Other, "could not create the installer file in " + temp_dir() +
                                                       ": " + std::strerror(errno)});
  return PackageFile(std::move(path), fd);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PackageFile::~PackageFile() { remove(); }

void PackageFile::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void PackageFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

std::expected<void, Error> PackageFile::append(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return failed("could not write", path_, EBADF);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("could not write", path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, Error> PackageFile::check_contents(
    const std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>& check) const {
  if (fd_ < 0) return failed("could not read", path_, EBADF);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return failed("could not read", path_, errno);
  if (st.st_size == 0) return check({});
  // Mapped, not copied: the check sees exactly the bytes on disk without holding them twice.
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return failed("could not read", path_, errno);
  auto result = check({static_cast<const std::uint8_t*>(at), size});
  ::munmap(at, size);
  return result;
}

std::expected<void, Error> PackageFile::seal() {
  if (fd_ < 0) return failed("could not write", path_, EBADF);
  if (::fsync(fd_) != 0) return failed("could not write", path_, errno);
  if (::fchmod(fd_, 0700) != 0) return failed("could not make executable", path_, errno);
  // No descriptor open for writing may remain, or starting the file fails with ETXTBSY.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failed("could not write", path_, errno);
  return {};
}

}  // namespace kurlo::shell::updater
