// The shell-integration opener really starts the desktop's default handler: a private desktop entry
// registered for https records the address it was started with.
#include "shell/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kurlo::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DesktopHandler : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kurlo-opener-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "cache");
    auto handler = root_ / "handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root_ / "opened.tmp").string()
                           << "'\n"
                           << "mv '" << (root_ / "opened.tmp").string() << "' '"
                           << (root_ / "opened").string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(root_ / "data/applications/kurlo-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kurlo test opener\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kurlo-test-opener.desktop\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the opener in a child whose desktop settings are only ours (GLib reads them once per
  // process), so nothing of this machine is started. Answers "" on success, else the error text.
  std::string open_in_child(const std::string& url) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
      setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
      setenv("GIO_USE_VFS", "local", 1);
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      auto status = open_default(url);
      std::string answer = status ? "" : (status.error().empty() ? "empty error" : status.error());
      if (write(fds[1], answer.data(), answer.size()) < 0) _exit(2);
      _exit(0);
    }
    close(fds[1]);
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return "child failed";
    return answer;
  }

  fs::path root_;
};

TEST_F(DesktopHandler, StartsTheDefaultHandlerWithTheAddress) {
  const std::string url = "https://opener-test.localhost/recibo?id=1";
  ASSERT_EQ(open_in_child(url), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(root_ / "opened") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(root_ / "opened")) << "the handler was not started";
  EXPECT_EQ(read_file(root_ / "opened"), url + "\n");
}

TEST_F(DesktopHandler, ReportsTheSystemsDescriptionWhenNothingHandlesTheAddress) {
  auto error = open_in_child("kurlo-no-handler://x/");
  EXPECT_NE(error, "");
  EXPECT_NE(error, "child failed");
  EXPECT_FALSE(fs::exists(root_ / "opened"));
}

}  // namespace
}  // namespace kurlo::shell
