// The shell-integration opener really starts the desktop's default handler: a private desktop entry
// registered for https and mailto records the addresses it was started with.
#include "shell/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_inner.hpp"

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
    // The log line comes last: once it is there, the handler has written everything.
    const std::string opened = (root_ / "opened").string();
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened << ".'$$\n"
                           << "mv '" << opened << ".'$$ '" << opened << "'\n"
                           << "printf '%s\\n' \"$@\" >> '" << (root_ / "log").string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(root_ / "data/applications/kurlo-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kurlo test opener\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(root_ / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kurlo-test-opener.desktop\n"
        << "x-scheme-handler/mailto=kurlo-test-opener.desktop\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the openers in a child whose desktop settings are only ours (GLib reads them once per
  // process), so nothing of this machine is started: the plain launcher, or the application's
  // opener with its checks and budget (one application for all the addresses). Answers one text per
  // address: "" on success, else the error text.
  std::vector<std::string> open_in_child(const std::vector<std::string>& urls, bool through_app) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed"};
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
      App app(std::make_shared<AppInner>());
      Json answers = Json::array();
      for (const auto& url : urls) {
        auto status = through_app ? open_default(app, url) : launch_default(url);
        answers.push_back(status ? "" : (status.error().empty() ? "empty error" : status.error()));
      }
      std::string text = answers.dump();
      if (write(fds[1], text.data(), text.size()) < 0) _exit(2);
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
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return {"child failed"};
    return Json::parse(answer).get<std::vector<std::string>>();
  }
  std::string open_in_child(const std::string& url) { return open_in_child(std::vector{url}, false).at(0); }

  // The addresses the handler was started with so far, once `count` have come (or the deadline:
  // handlers are programs of their own, which a loaded machine may start late).
  std::vector<std::string> handled(std::size_t count) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      lines.clear();
      std::ifstream in(root_ / "log");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  fs::path root_;
};

TEST_F(DesktopHandler, StartsTheDefaultHandlerWithTheAddress) {
  const std::string url = "https://opener-test.localhost/recibo?id=1";
  ASSERT_EQ(open_in_child(url), "");
  // Waited for by its log line, its last write: a handler still writing would keep its folder in
  // /tmp after the test removed it.
  ASSERT_EQ(handled(1), std::vector<std::string>{url}) << "the handler was not started";
  EXPECT_EQ(read_file(root_ / "opened"), url + "\n");
}

TEST_F(DesktopHandler, ReportsTheSystemsDescriptionWhenNothingHandlesTheAddress) {
  auto error = open_in_child("kurlo-no-handler://x/");
  EXPECT_NE(error, "");
  EXPECT_NE(error, "child failed");
  EXPECT_FALSE(fs::exists(root_ / "opened"));
}

TEST_F(DesktopHandler, ABurstStartsAtMostTheBudgetOfHandlers) {
  std::vector<std::string> urls;
  for (int i = 0; i < 40; ++i) urls.push_back("https://opener-test.localhost/" + std::to_string(i));
  auto answers = open_in_child(urls, true);
  ASSERT_EQ(answers.size(), urls.size()) << answers.at(0);
  const std::string limit =
      "address opening limit reached: the shell already opened 5 addresses in the last 10 seconds";
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], i < 5 ? "" : limit) << i;
  auto started = handled(5);
  std::ranges::sort(started);
  std::vector<std::string> first(urls.begin(), urls.begin() + 5);
  std::ranges::sort(first);
  EXPECT_EQ(started, first);
  // Nothing more comes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handled(0).size(), 5u);
}

TEST_F(DesktopHandler, MailLinksThatAttachAFileNeverReachTheHandler) {
  struct Case {
    const char* url;
    const char* parameter;  // nullptr: opened
  };
  const std::vector<Case> cases = {
      {"mailto:a@b.example?attach=/root/.ssh/id_rsa", "attach"},
      {"mailto:a@b.example?subject=x&attachment=/etc/passwd", "attachment"},
      {"MAILTO:a@b.example?ATTACH=/etc/passwd", "attach"},
      {"mailto:a@b.example?%61ttach=/etc/passwd", "attach"},
      {"mailto:a@b.example?%2561ttachment=/etc/passwd", "attachment"},
      {"mailto:a@b.example%3Fattach=/etc/passwd", "attach"},
      {"mailto:a@b.example?body=x;Attach=/etc/passwd", "attach"},
      {"mailto:a@b.example?attach", "attach"},
      {"mailto:a@b.example?%20attach%20=/etc/passwd", "attach"},
      {"mailto:a@b.example?subject=attach&body=attachment", nullptr},
      {"mailto:attach@b.example?attached=1", nullptr},
  };
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(c.url);
  auto answers = open_in_child(urls, true);
  ASSERT_EQ(answers.size(), cases.size()) << answers.at(0);
  std::vector<std::string> opened;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].parameter) {
      EXPECT_EQ(answers[i], std::string("`") + cases[i].url + "` asks the mail program to attach a file (`" +
                                cases[i].parameter + "`): such mail links are not opened");
    } else {
      EXPECT_EQ(answers[i], "") << cases[i].url;
      opened.push_back(cases[i].url);
    }
  }
  auto started = handled(opened.size());
  std::ranges::sort(started);
  std::ranges::sort(opened);
  EXPECT_EQ(started, opened);
}

}  // namespace
}  // namespace kurlo::shell
