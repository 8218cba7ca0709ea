#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/spawn_attr.hpp"
#include "shell/updater/updater.hpp"

extern char** environ;

namespace kurlo::shell::updater {
namespace {

Error other(std::string text) { return Error{ErrorKind::Other, std::move(text)}; }

Error not_installable(std::string text) { return Error{ErrorKind::NotInstallable, std::move(text)}; }

std::string errno_text(int err) { return std::strerror(err); }

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::string running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::expected<std::string, Error> installation_folder(std::string_view executable,
                                                      std::string_view package_name) {
  namespace fs = std::filesystem;
  if (executable.empty())
    return std::unexpected(not_installable("cannot update: the running executable is unknown"));
  auto refuse = [&] {
    return std::unexpected(not_installable("cannot update " + std::string(executable) +
                                           ": it is not in an installation made by the installer"));
  };
  fs::path exe(executable);
  fs::path folder = exe.parent_path();
  // The installer puts the executable at the top of the folder it owns; the root is never one.
  if (!exe.is_absolute() || exe.filename() != package_name || folder == exe.root_path()) return refuse();
  std::error_code ec;
  fs::path marker = folder / kInstallationMarker;
  if (!fs::is_regular_file(marker, ec)) return refuse();
  std::ifstream in(marker);
  std::string product;
  if (!std::getline(in, product) || product != package_name) return refuse();
  return folder.string();
}

std::expected<void, Error> launch_installer(PackageFile package, std::string_view install_mode,
                                            std::string_view prefix) {
  auto named = package.name();
  if (!named) return std::unexpected(named.error());
  std::string path = *named;

  // Its own session, default signal handling, no terminal and none of this process's descriptors:
  // the installer must outlive the shell it replaces.
  const HelperSpawnAttr attr(POSIX_SPAWN_SETSID);
  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  std::string mode(install_mode), folder(prefix);
  std::string mode_flag = "--mode", prefix_flag = "--prefix";
  char* argv[] = {path.data(), mode_flag.data(), mode.data(), prefix_flag.data(), folder.data(), nullptr};
  pid_t pid = 0;
  int rc = 0;
  // A thread forking at the same moment can hold the just-written file open for a while.
  for (int attempt = 0; attempt < 20; ++attempt) {
    rc = ::posix_spawn(&pid, path.c_str(), &actions.actions, attr.get(), argv, environ);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (rc != 0) return std::unexpected(other("could not start the installer " + path + ": " + errno_text(rc)));
  // The installer removes its own file.
  package.release();
  return {};
}

std::expected<void, Error> install(const Update& update, PackageFile package) {
  // The update replaces the installation this process runs from, or nothing.
  auto prefix = installation_folder(update.settings.executable, update.settings.package_name);
  if (!prefix) return std::unexpected(prefix.error());
  if (auto ok = launch_installer(std::move(package), update.settings.install_mode, *prefix); !ok) return ok;
  // Leave at once, without running destructors that other threads may still be using.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace kurlo::shell::updater
