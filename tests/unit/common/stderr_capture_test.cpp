// Standard error of other processes through the shell's limiter: one warning written by many
// processes is one kind, a byte stream becomes lines whatever its writers do, and the lines of all
// other processes together have a budget. A process that captured its standard error (a child run
// of this program) passes the lines of the programs it starts through the limiter and its own lines
// once, never waits for a real standard error that is not read, and still gets the last words
// before a crash out.
#include "common/stderr_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/diagnostics.hpp"
#include "support/case_name.hpp"
#include "support/lines.hpp"
#include "support/process.hpp"

namespace kurlo::diag {
namespace {

using namespace std::chrono_literals;

struct TemplateCase {
  const char* name;
  std::vector<std::string_view> same;  // lines of one kind
  std::string_view kind;
};

class LineTemplate : public testing::TestWithParam<TemplateCase> {};

TEST_P(LineTemplate, LinesOfOneKindShareOneTemplate) {
  for (const auto line : GetParam().same) EXPECT_EQ(line_template(line), GetParam().kind) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineTemplate,
    testing::Values(
        TemplateCase{"dbus_of_many_processes",
                     {"(WebKitWebProcess:4121): GLib-GIO-WARNING **: 11:02:03.456: Unable to connect to D-Bus: "
                      "Could not connect: No such file or directory",
                      "(WebKitWebProcess:98): GLib-GIO-WARNING **: 23:59:59.001: Unable to connect to D-Bus: "
                      "Could not connect: No such file or directory"},
                     "(WebKitWebProcess:…): GLib-GIO-WARNING **: …:…:….…: Unable to connect "},
        TemplateCase{"constant_line",
                     {"WebKit wasn't able to find a WebVTT encoder. Not continuing without platform support for "
                      "subtitles."},
                     "WebKit wasn't able to find a WebVTT encoder. Not continuing without platform sup"},
        TemplateCase{"addresses_and_hex",
                     {"0:00:01.234567890 12345 0x55d5c0a0e6f0 WARN webkitmediaplayer deadbeefcafe",
                      "0:00:09.9 7 0x1 WARN webkitmediaplayer 00ff00ff00ff"},
                     "…:…:….… … … WARN webkitmediaplayer …"},
        TemplateCase{"quoted_urls_and_paths",
                     {"Failed to load 'https://t1.pos.tendalo.localhost/a.mp3' from /tmp/x/y: gone",
                      "Failed to load 'blob:zz' from /root/.cache/q: gone"},
                     "Failed to load '…' from …: gone"},
        TemplateCase{"address_without_quotes",
                     {"GStreamer: no element for https://t1.pos.tendalo.localhost/sonido.ogg?n=4 (not found)",
                      "GStreamer: no element for https://[::1]:8443/x (not found)"},
                     "GStreamer: no element for … (not found)"}),
    test::CaseName());

TEST(LineTemplateLimits, KindsAreCutAtTheirLengthOnACharacterAndOneLine) {
  std::string enes(200, 'x');
  for (int i = 0; i < 100; ++i) enes += "ñ";
  const std::string kind = line_template("x" + enes);
  EXPECT_LE(kind.size(), kKindBytes);
  EXPECT_EQ(kind, "x" + std::string(79, 'x'));
  const std::string kinds = line_template("añ: " + std::string(76, 'z') + "ñ", kKindBytes);
  EXPECT_EQ(kinds.substr(kinds.size() - 1), "z");
  EXPECT_EQ(line_template("uno\rdos\nfin"), "uno dos fin");
  // A word's apostrophe opens no quote; a quote never closed hides nothing.
  EXPECT_EQ(line_template("can't open 'x"), "can't open 'x");
}

// Splits `chunks` and answers every line out, flushing the partial one last.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter lines;
  std::vector<std::string> out;
  const auto take = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& c : chunks) lines.feed(c, take);
  lines.flush(take);
  return out;
}

TEST(LineSplitter, LinesAcrossReadsCutLongOnesAndKeepTheLastPartial) {
  EXPECT_EQ(split({"uno\ndo", "s\n", "", "\ntres"}), (std::vector<std::string>{"uno", "dos", "", "tres"}));
  // A line past the limit goes out at once, cut; the rest of it up to its break is dropped.
  const std::string longer(3 * kMaxLineBytes, 'L');
  const auto cut = split({"a\n" + longer.substr(0, 1500), longer.substr(1500) + "\nb\n"});
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0], "a");
  EXPECT_EQ(cut[1].size(), kMaxLineBytes + 1);
  EXPECT_EQ(one_line(cut[1]).size(), kMaxLineBytes + std::string_view("…\n").size());
  EXPECT_EQ(cut[2], "b");
  // Exactly at the limit: whole, and the next line is not lost.
  const auto exact = split({std::string(kMaxLineBytes, 'e') + "\nsiguiente\n"});
  EXPECT_EQ(exact, (std::vector<std::string>{std::string(kMaxLineBytes, 'e'), "siguiente"}));
}

TEST(ByteBudget, SpendsTheBurstThenTheRate) {
  ByteBudget budget(1000, 4000);
  const auto t0 = Clock::now();
  EXPECT_TRUE(budget.take(3000, t0));
  EXPECT_TRUE(budget.take(1000, t0));
  EXPECT_FALSE(budget.take(1, t0));
  EXPECT_FALSE(budget.take(600, t0 + 500ms));
  EXPECT_TRUE(budget.take(500, t0 + 500ms));
  // Never more than the burst saved up.
  EXPECT_FALSE(budget.take(4001, t0 + 1h));
  EXPECT_TRUE(budget.take(4000, t0 + 1h));
}

TEST(Channel, OtherProcessesLinesOfManyKindsStayWithinTheirBudget) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::size_t bytes = 0;
  const auto started = Clock::now();
  {
    Channel channel(fds[1], kBurstLines, 10s);
    // A thousand kinds of full lines at once.
    for (int i = 0; i < 1000; ++i)
      channel.other_process_line("clase " + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i),
                                 std::string(kMaxLineBytes, 'z'));
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // What the budget saved up while the lines were written counts too.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_LE(bytes, kOtherProcessBurstBytes + seconds * kOtherProcessBytesPerSecond);
  EXPECT_GE(bytes, kOtherProcessBurstBytes - 2 * kMaxLineBytes);
}

constexpr const char* kChildVariable = "KURLO_STDERR_CAPTURE_CHILD";

std::pair<int, std::string> run_child(const std::string& scenario, const std::function<bool()>& prepare = {}) {
  return test::run_test_child("/proc/self/exe", "StderrCaptureChild." + scenario,
                              {std::string(kChildVariable) + "=1"}, prepare);
}

std::size_t count_matching(const std::string& out, const std::regex& re) {
  const auto lines = test::lines_of(out);
  return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const auto& l) { return std::regex_search(l, re); }));
}

TEST(StderrCapture, LinesOfStartedProgramsPassTheLimiterAndTheShellsOwnPassOnce) {
  auto [code, out] = run_child("ProgramsFlood");
  ASSERT_EQ(code, 0) << out;
  // Four processes, 500 lines each, all of one kind: its burst written, the rest told at the end.
  const std::regex dbus("^\\(WebKitWebProcess:\\d+\\): GLib-GIO-WARNING \\*\\*: .*Unable to connect to D-Bus");
  const std::regex summary("^… y (\\d+) líneas más como «\\(WebKitWebProcess:…\\): GLib-GIO-WARNING \\*\\*: "
                           "…:…:….…: Unable to connect » omitidas$");
  EXPECT_EQ(count_matching(out, dbus), kBurstLines) << out;
  std::uint64_t omitted = 0;
  for (const auto& l : test::lines_of(out)) {
    std::smatch m;
    if (std::regex_match(l, m, summary)) omitted += std::stoull(m[1]);
  }
  EXPECT_EQ(omitted, 4 * 500 - kBurstLines) << out;
  EXPECT_EQ(count_matching(out, std::regex("^propia: una vez$")), 1u) << out;
  // The partial line the last program left, when the process ended.
  EXPECT_EQ(count_matching(out, std::regex("^sin salto de línea$")), 1u) << out;
}

struct CrashCase {
  const char* name;
  int signal;
};

class StderrCaptureCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(StderrCaptureCrash, TheLastWordsBeforeTheSignalGetOut) {
  auto [code, out] = run_child(GetParam().name);
  EXPECT_EQ(code, 128 + GetParam().signal) << out;
  EXPECT_EQ(count_matching(out, std::regex("^malloc\\(\\): corrupted top size$")), 1u) << out;
  // Written without its break just before the end.
  EXPECT_NE(out.find("último"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, StderrCaptureCrash,
                         testing::Values(CrashCase{"Abort", SIGABRT}, CrashCase{"Fault", SIGSEGV},
                                         CrashCase{"Terminated", SIGTERM}),
                         test::CaseName());

TEST(StderrCapture, ARealStandardErrorThatIsNotReadHoldsNoWriter) {
  auto [code, out] = run_child("UnreadStandardError", [] {
    // Standard error: a full pipe whose read end this process keeps and never reads.
    int fds[2];
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    return ::dup2(fds[1], STDERR_FILENO) == STDERR_FILENO;
  });
  EXPECT_EQ(code, 0) << out;
}

// The child roles: each runs in a process of its own, started by the tests above.
class StderrCaptureChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "run by StderrCapture tests";
    ASSERT_TRUE(capture_standard_error());
  }
};

// Runs `script` with this process's standard error, as the engine starts its processes.
int run_shell(const char* script) {
  const int status = std::system(script);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StderrCaptureChild, ProgramsFlood) {
  line("propia: %s", "propia: una vez");
  ASSERT_EQ(run_shell("for p in 1 2 3 4; do sh -c 'i=0; while [ $i -lt 500 ]; do "
                      "echo \"(WebKitWebProcess:$$): GLib-GIO-WARNING **: 12:00:0$((i % 10)).$i: "
                      "Unable to connect to D-Bus: Could not connect: $i\" >&2; i=$((i + 1)); done' & done; wait; "
                      "printf 'sin salto de línea' >&2"),
            0);
}

void last_words() {
  std::fputs("malloc(): corrupted top size\n", stderr);
  (void)!::write(STDERR_FILENO, "último", std::string_view("último").size());
}

TEST_F(StderrCaptureChild, Abort) {
  last_words();
  std::abort();
}

TEST_F(StderrCaptureChild, Fault) {
  last_words();
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  *static_cast<volatile char*>(page) = 1;
}

TEST_F(StderrCaptureChild, Terminated) {
  last_words();
  ::kill(::getpid(), SIGTERM);
  // The signal may be taken by any thread but the reader; this one waits for it to end the process.
  for (;;) ::pause();
}

TEST_F(StderrCaptureChild, UnreadStandardError) {
  // 4 MB of lines through a pipe of far less: the reader keeps taking them, though it can write none.
  ASSERT_EQ(run_shell("i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero | tr '\\0' x | fold -w 99 >&2; "
                      "i=$((i + 1)); done"),
            0);
  line("propia: %s", "propia: sin lector");
}

}  // namespace
}  // namespace kurlo::diag
