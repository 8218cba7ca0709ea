#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace kurlo::test {

VirtualDisplay::VirtualDisplay(int width, int height) {
  // Web views of parallel tests must not share a data folder: WebKit's processes lock it.
  char home_template[] = "/tmp/kurlo-test-home-XXXXXX";
  if (const char* dir = mkdtemp(home_template)) {
    home_ = dir;
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      std::string path = home_ + "/" + var;
      mkdir(path.c_str(), 0700);
      setenv(var, path.c_str(), 1);
    }
  }
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb writes the display number it picked to the descriptor and then serves.
  server_ = ChildProcess(
      {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
       std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
      {});
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Limits that only bound a hang: a loaded machine may start the server and its window manager late.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
  window_manager_ = ChildProcess({"/usr/bin/openbox", "--sm-disable"}, {"DISPLAY=" + name_});
  // New windows are managed only once the window manager has taken the screen, which it announces
  // on the root window.
  const auto wm_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < wm_deadline) {
    std::string out;
    if (run_command({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {"DISPLAY=" + name_}, &out) ==
            0 &&
        out.find("window id") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

VirtualDisplay::~VirtualDisplay() {
  window_manager_.stop();
  server_.stop();
  // The engine writes into the home's folders for as long as its processes live.
  end_engine_processes();
  if (!home_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
}

int top_level_windows(const std::string& display) {
  std::string out;
  if (run_command({"/usr/bin/xwininfo", "-root", "-children"}, {"DISPLAY=" + display}, &out) != 0) return -1;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"((\d+) child(ren)?[:.])"))) return std::stoi(m[1]);
  // "no children."
  return out.find("no children") != std::string::npos ? 0 : -1;
}

bool selection_owned(const std::string& display, const std::string& name, int seconds) {
  return run_command({"/usr/bin/python3", (std::filesystem::path(KURLO_SOURCE_DIR) / "tests/support/x_selection.py").string(),
                      name, std::to_string(seconds)},
                     {"DISPLAY=" + display}) == 0;
}

bool input_can_be_grabbed(const std::string& display, std::string* result) {
  std::string out;
  const int code = run_command(
      {"/usr/bin/python3", (std::filesystem::path(KURLO_SOURCE_DIR) / "tests/support/x_grab.py").string()},
      {"DISPLAY=" + display}, &out);
  if (result) *result = out;
  return code == 0;
}

}  // namespace kurlo::test
