// The shell-integration plugin's open command from the tenant's page: the configured rule decides,
// and an accepted address reaches the desktop's default handler (a private one that records it).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "builtin_page.hpp"
#include "support/scratch_dir.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

namespace fs = std::filesystem;

// Answers are compared as one-key objects: a success carries its value under "ok" and a refusal
// carries its message under "err", so ok(nullptr) is the answer to an accepted open.
Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// A private desktop whose default handler for `schemes` records each address it is started with,
// one line each; removed with the object.
class RecordingHandler {
 public:
  // Builds the handler under root_ in three pieces: a script, a desktop entry that runs it, and a
  // mimeapps.list that makes that entry the default for every scheme given.
  explicit RecordingHandler(const std::vector<std::string>& schemes) {
    fs::create_directories(root_ / "data/applications");
    fs::create_directories(root_ / "config");
    const fs::path handler = root_ / "handler.sh";
    // The script appends each argument on its own line to root_/opened, so the file gets one line
    // per address in the order the handlers ran.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root_ / "opened").string() << "'\n";
    // owner_all includes the execute bit, and without it the desktop could not start the script.
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream desktop(root_ / "data/applications/kurlo-test-opener.desktop");
    // The MimeType= line is left open here, the loop appends one x-scheme-handler type per scheme,
    // and the newline written after the loop ends it.
    desktop << "[Desktop Entry]\nType=Application\nName=Kurlo test opener\nExec=" << handler.string()
            << " %u\nMimeType=";
    std::ofstream mimeapps(root_ / "config/mimeapps.list");
    mimeapps << "[Default Applications]\n";
    for (const auto& scheme : schemes) {
      desktop << "x-scheme-handler/" << scheme << ";";
      // For {"https"} this writes x-scheme-handler/https=kurlo-test-opener.desktop under [Default
      // Applications].
      mimeapps << "x-scheme-handler/" << scheme << "=kurlo-test-opener.desktop\n";
    }
    desktop << "\nNoDisplay=true\n";
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    // Pointing XDG_DATA_HOME and XDG_CONFIG_HOME at root_ lets the page's desktop lookup find the
    // entry and the mimeapps.list written by the constructor.
    return {{"XDG_DATA_HOME", (root_ / "data").string()}, {"XDG_CONFIG_HOME", (root_ / "config").string()}};
  }

  // The addresses recorded once `count` are there. Each handler is a program the desktop starts,
  // which a loaded machine may start late: the limit only bounds a hang.
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each pass clears the previous read and rereads the whole file from the start, so a line that
    // is half written on one pass is read whole on a later one; a file that does not exist yet
    // reads as empty.
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lines.clear();
      std::ifstream in(root_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // After the deadline the lines found so far are returned, which may be fewer than count, and
    // the caller's comparison then shows the shortfall.
    return lines;
  }

 private:
  ScratchDir root_{"kurlo-builtins-opener"};
};

// The rows cover one accepted https address and refusals for the file and javascript schemes, an
// https address with no host, an overlong address, a chosen program, and a path that is not a
// string.
TEST(BuiltinOpener, OpensOnlyAddressesTheRuleAcceptsWithTheDefaultHandler) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const RecordingHandler handler({"https"});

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
  options.env = handler.env();
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  // Only the accepted row's address should reach the handler, recorded exactly as it was passed,
  // query included.
  EXPECT_EQ(handler.opened(1), std::vector<std::string>{"https://tienda.example.localhost/recibo?id=7"});
}

// A page that fires hundreds of opens at once starts five handlers; mail links that attach a file
// start none.
TEST(BuiltinOpener, ABurstStartsFiveHandlersAndMailLinksThatAttachAFileNone) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // mailto has a handler too, so the two mail links would be recorded if they were opened; getting
  // exactly five https lines below shows they were not.
  const RecordingHandler handler({"https", "mailto"});

  // The first link writes its key as %61ttach and the second spells Attachment with a capital;
  // both refusals name the decoded, lowercased key, so the check compares keys after
  // percent-decoding and regardless of case.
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
  options.env = handler.env();
  // Runs after the rows. It fires 500 opens at once and returns how many answers share each
  // outcome, keyed "ok" or by the error text, and that object comes back as run.extra.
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
  // Five opens are accepted, and each of the other 495 is refused with the limit message for five
  // addresses in ten seconds.
  EXPECT_EQ(run.extra,
            (Json{{"ok", 5},
                  {"address opening limit reached: the shell already opened 5 addresses in the last "
                   "10 seconds",
                   495}}));
  const auto opened = handler.opened(5);
  EXPECT_EQ(opened.size(), 5u);
  // Which five numbered paths win the race varies between runs, so each line is checked only by
  // its prefix.
  for (const auto& line : opened) EXPECT_TRUE(line.starts_with("https://tienda.example.localhost/")) << line;
}

}  // namespace
}  // namespace kurlo::test
