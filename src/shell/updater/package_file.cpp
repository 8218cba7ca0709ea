#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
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
  std::string folder = temp_dir();
  auto cannot_create = [&] { return failed("could not create the installer file in", folder, errno); };
  // Without a name until it is started: nothing can run it before then, and whatever way this
  // process ends, an unstarted package goes with it.
  UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return PackageFile(folder, {}, std::move(fd));
  if (errno != EOPNOTSUPP && errno != EISDIR) return cannot_create();
  // A file system without unnamed files: a fresh name of its own, mode 0600.
  std::string path = folder + "/kurlo-update-XXXXXX";
  fd.reset(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return cannot_create();
  return PackageFile(folder, std::move(path), std::move(fd));
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::move(other.folder_);
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PackageFile::~PackageFile() { remove(); }

void PackageFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void PackageFile::release() {
  fd_.reset();
  path_.clear();
}

std::string PackageFile::shown() const { return path_.empty() ? "the installer file in " + folder_ : path_; }

std::expected<void, Error> PackageFile::append(std::span<const std::uint8_t> bytes) {
  if (!fd_) return failed("could not write", shown(), EBADF);
  if (!write_all(fd_.get(), bytes.data(), bytes.size())) return failed("could not write", shown(), errno);
  return {};
}

std::expected<void, Error> PackageFile::check_contents(
    const std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>& check) const {
  if (!fd_) return failed("could not read", shown(), EBADF);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return failed("could not read", shown(), errno);
  if (st.st_size == 0) return check({});
  // Mapped, not copied: the check sees exactly the bytes on disk without holding them twice.
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_.get(), 0);
  if (at == MAP_FAILED) return failed("could not read", shown(), errno);
  auto result = check({static_cast<const std::uint8_t*>(at), size});
  ::munmap(at, size);
  return result;
}

std::expected<void, Error> PackageFile::seal() {
  if (!fd_) return failed("could not write", shown(), EBADF);
  if (::fsync(fd_.get()) != 0) return failed("could not write", shown(), errno);
  if (::fchmod(fd_.get(), 0700) != 0) return failed("could not make executable", shown(), errno);
  // Kept open for reading only: a descriptor open for writing anywhere, even in a forked copy of
  // this process, makes starting the file fail with ETXTBSY.
  int reader = ::open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return failed("could not read", shown(), errno);
  fd_.reset(reader);
  return {};
}

std::expected<std::string, Error> PackageFile::name() {
  if (path_.empty()) {
    if (!fd_) return failed("could not name the installer file in", folder_, EBADF);
    std::string fd_path = "/proc/self/fd/" + std::to_string(fd_.get());
    std::random_device random;
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Six characters after "kurlo-update-", as mkostemp makes them: the installer removes a copy
    // of itself named so once it is done.
    for (int attempt = 0; path_.empty(); ++attempt) {
      std::string candidate = folder_ + "/kurlo-update-";
      for (int i = 0; i < 6; ++i) candidate += kLetters[random() % kLetters.size()];
      if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
        path_ = std::move(candidate);
      else if (errno != EEXIST || attempt == 100)
        return failed("could not name the installer file in", folder_, errno);
    }
  }
  fd_.reset();
  return path_;
}

}  // namespace kurlo::shell::updater
