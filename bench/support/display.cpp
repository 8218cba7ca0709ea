/*
 * Gives window-opening benchmarks an X display and private engine folders. ensure_display spawns
 * Xvfb and reads the display number it reports through a pipe into DISPLAY. stop_display
 * terminates that server, and use_private_data_folders redirects XDG data and cache to a temporary
 * folder deleted at exit.
 */
#include "display.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kurlo::bench {
namespace {
// Stays -1 unless ensure_display spawned a server, so stop_display then signals nothing.
pid_t g_xvfb = -1;
}  // namespace

void ensure_display() {
  if (std::getenv("DISPLAY")) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", fd.c_str(), "-screen", "0",
                        "1280x1024x24",  "-nolisten",  "tcp",      nullptr};
  posix_spawn(&g_xvfb, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
  // Closing the parent's write end lets a read see end of input once Xvfb no longer holds it.
  close(fds[1]);
  std::string number;
  char c;
  // Xvfb writes its display number and a newline; each byte is awaited for up to 10 s, and reading
  // stops at the newline, at end of input or on timeout.
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

void stop_display() {
  if (g_xvfb > 0) kill(g_xvfb, SIGTERM);
  g_xvfb = -1;
}

void use_private_data_folders() {
  // Never destroyed, so that the removal at exit still has the name.
  static const std::string* const folder = [] {
    auto* name = new std::string((std::filesystem::temp_directory_path() / "kurlo-bench-XXXXXX").string());
    // mkdtemp fills in the XXXXXX within the string itself; on failure neither variable is set.
    if (!mkdtemp(name->data())) {
      delete name;
      return static_cast<std::string*>(nullptr);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return name;
  }();
  if (!folder) return;
  setenv("XDG_DATA_HOME", (*folder + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (*folder + "/cache").c_str(), 1);
}

}  // namespace kurlo::bench
