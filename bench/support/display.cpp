#include "display.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kurlo::bench {
namespace {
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
  close(fds[1]);
  std::string number;
  char c;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

void stop_display() {
  if (g_xvfb > 0) kill(g_xvfb, SIGTERM);
  g_xvfb = -1;
}

}  // namespace kurlo::bench
