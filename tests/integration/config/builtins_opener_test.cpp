// The shell-integration plugin's open command from the tenant's page: the configured rule decides,
// and an accepted address reaches the desktop's default handler (a private one that records it).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "builtin_page.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

namespace fs = std::filesystem;

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

TEST(BuiltinOpener, OpensOnlyAddressesTheRuleAcceptsWithTheDefaultHandler) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const fs::path root = "/tmp/kurlo-builtins-opener";
  fs::remove_all(root);
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  const fs::path handler = root / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root / "opened").string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(root / "data/applications/kurlo-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Kurlo test opener\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=kurlo-test-opener.desktop\n";

  const std::string long_url = "https://a" + std::string(100000, 'b');
  const std::vector<CallRow> rows = {
      {"builtin:shell|open", {{"path", "https://tienda.example.localhost/recibo?id=7"}}, ok(nullptr)},
      {"builtin:shell|open",
       {{"path", "file:///etc/passwd"}},
       err("`file:///etc/passwd` is not an address this application may open")},
      {"builtin:shell|open",
       {{"path", "javascript:alert(1)"}},
       err("`javascript:alert(1)` is not an address this application may open")},
      {"builtin:shell|open",
       {{"path", "https://"}},
       err("`https://` is not an address this application may open")},
      {"builtin:shell|open",
       {{"path", long_url}},
       err("`" + long_url.substr(0, 200) + "…` is not an address this application may open")},
      {"builtin:shell|open",
       {{"path", "https://a.localhost/"}, {"with", "firefox"}},
       err("opening with a chosen program is not allowed")},
      {"builtin:shell|open",
       {{"path", 9}},
       err("invalid args `path` for command `builtin:shell|open`: invalid type: integer `9`, expected a "
           "string")},
  };
  PageOptions options;
  options.env = {{"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()}};
  auto run = run_page(rows, options);
  expect_answers(rows, run);

  std::string opened;
  for (int i = 0; i < 50 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(root / "opened");
    std::stringstream s;
    s << in.rdbuf();
    opened = s.str();
  }
  EXPECT_EQ(opened, "https://tienda.example.localhost/recibo?id=7\n");
  fs::remove_all(root);
}

// A page that fires hundreds of opens at once starts five handlers; mail links that attach a file
// start none.
TEST(BuiltinOpener, ABurstStartsFiveHandlersAndMailLinksThatAttachAFileNone) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const fs::path root = "/tmp/kurlo-builtins-opener-burst";
  fs::remove_all(root);
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  const fs::path handler = root / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root / "opened").string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(root / "data/applications/kurlo-test-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Kurlo test opener\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=kurlo-test-opener.desktop\n"
      << "x-scheme-handler/mailto=kurlo-test-opener.desktop\n";

  const std::vector<CallRow> rows = {
      {"builtin:shell|open",
       {{"path", "mailto:a@b.example?%61ttach=/root/.ssh/id_rsa"}},
       err("`mailto:a@b.example?%61ttach=/root/.ssh/id_rsa` asks the mail program to attach a file "
           "(`attach`): "
           "such mail links are not opened")},
      {"builtin:shell|open",
       {{"path", "mailto:a@b.example?Attachment=/etc/passwd"}},
       err("`mailto:a@b.example?Attachment=/etc/passwd` asks the mail program to attach a file "
           "(`attachment`): "
           "such mail links are not opened")},
  };
  PageOptions options;
  options.env = {{"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()}};
  options.after = R"(
    const answers = await Promise.all(Array.from({length: 500}, (_, i) =>
      call('builtin:shell|open', {path: 'https://tienda.example.localhost/' + i})));
    const counts = {};
    for (const a of answers) {
      const key = 'ok' in a ? 'ok' : a.err;
      counts[key] = (counts[key] || 0) + 1;
    }
    return counts;
  )";
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  EXPECT_EQ(run.extra,
            (Json{{"ok", 5},
                  {"address opening limit reached: the shell already opened 5 addresses in the last "
                   "10 seconds",
                   495}}));
  std::vector<std::string> opened;
  for (int i = 0; i < 50 && opened.size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opened.clear();
    std::ifstream in(root / "opened");
    for (std::string line; std::getline(in, line);) opened.push_back(line);
  }
  EXPECT_EQ(opened.size(), 5u);
  for (const auto& line : opened) EXPECT_TRUE(line.starts_with("https://tienda.example.localhost/")) << line;
  fs::remove_all(root);
}

}  // namespace
}  // namespace kurlo::test
