// Standard-error lines: each kind gets its burst per window and then one summary of what it left
// out; kinds do not share a burst; lines from many threads are all accounted for; and a reader
// that stopped reading never holds the writer.
#include "common/diagnostics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "support/case_name.hpp"
#include "support/lines.hpp"

namespace kurlo::diag {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRefused = "navegación rechazada: %s no puede abrir %s\n";
constexpr std::string_view kDownload = "descarga rechazada: %s\n";

TEST(Limiter, PassesTheBurstThenCountsUntilTheWindowCloses) {
  Limiter limiter(3, 10s);
  const auto t0 = Clock::now();
  std::vector<bool> written;
  for (int i = 0; i < 5; ++i) written.push_back(limiter.admit(kRefused, t0 + i * 1ms).write);
  EXPECT_EQ(written, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_EQ(limiter.next_close(), t0 + 10s);
  EXPECT_TRUE(limiter.closed(t0 + 9s).empty());
  const auto closed = limiter.closed(t0 + 10s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].kind, kRefused);
  EXPECT_EQ(closed[0].omitted, 2u);
  // Told once; the next line opens a new window with a new burst.
  EXPECT_TRUE(limiter.closed(t0 + 20s).empty());
  EXPECT_EQ(limiter.next_close(), std::nullopt);
  const auto next = limiter.admit(kRefused, t0 + 11s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.closed_omitted, 0u);
}

TEST(Limiter, ALineAfterTheWindowCarriesTheSummaryNotYetTold) {
  Limiter limiter(2, 10s);
  const auto t0 = Clock::now();
  for (int i = 0; i < 6; ++i) limiter.admit(kRefused, t0);
  const auto rolled = limiter.admit(kRefused, t0 + 10s);
  EXPECT_TRUE(rolled.write);
  EXPECT_EQ(rolled.closed_omitted, 4u);
  // The count went with that line: no summary of it is left for the window's close.
  EXPECT_TRUE(limiter.closed(t0 + 30s).empty());
  // A window in which nothing was left out has nothing to tell.
  Limiter quiet(2, 10s);
  quiet.admit(kDownload, t0);
  EXPECT_EQ(quiet.admit(kDownload, t0 + 10s).closed_omitted, 0u);
  EXPECT_TRUE(quiet.closed(t0 + 30s).empty());
}

TEST(Limiter, KindsHaveBurstsOfTheirOwn) {
  Limiter limiter(2, 10s);
  const auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) limiter.admit(kRefused, t0);
  // A new kind's first lines pass however many of another were left out.
  EXPECT_TRUE(limiter.admit(kDownload, t0).write);
  EXPECT_TRUE(limiter.admit(kDownload, t0).write);
  EXPECT_FALSE(limiter.admit(kDownload, t0).write);
  std::map<std::string, std::uint64_t> told;
  for (const auto& s : limiter.closed(t0 + 10s)) told[s.kind] = s.omitted;
  EXPECT_EQ(told,
            (std::map<std::string, std::uint64_t>{{std::string(kRefused), 98}, {std::string(kDownload), 1}}));
}

TEST(Limiter, LinesThatCouldNotBeWrittenAreToldLater) {
  Limiter limiter(2, 10s);
  const auto t0 = Clock::now();
  limiter.omit(kDownload, 3, t0);
  EXPECT_EQ(limiter.next_close(), t0 + 10s);
  const auto closed = limiter.closed(t0 + 10s);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].omitted, 3u);
}

TEST(Limiter, KindsPastTheLimitShareOneCount) {
  Limiter limiter(1, 10s);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kMaxKinds; ++i)
    EXPECT_TRUE(limiter.admit("kind " + std::to_string(i), t0).write);
  EXPECT_TRUE(limiter.admit("one more", t0).write);
  EXPECT_FALSE(limiter.admit("and another", t0).write);
}

TEST(Limiter, KindsWithNothingLeftToTellMakeRoomForNewOnes) {
  Limiter limiter(1, 10s);
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kMaxKinds; ++i) limiter.admit("kind " + std::to_string(i), t0);
  // One of them still has an omitted line to tell: it is kept, with its count.
  EXPECT_FALSE(limiter.admit("kind 0", t0).write);
  // Once their windows closed, the others are forgotten: new kinds get bursts of their own again.
  EXPECT_TRUE(limiter.admit("nueva", t0 + 10s).write);
  EXPECT_TRUE(limiter.admit("otra", t0 + 10s).write);
  const auto told = limiter.closed(t0 + 10s);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, "kind 0");
  EXPECT_EQ(told[0].omitted, 1u);
}

struct SummaryCase {
  const char* name;
  std::string_view kind;
  std::uint64_t omitted;
  std::string_view line;
};

class SummaryLine : public testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryLine, NamesTheKindAndTheCount) {
  EXPECT_EQ(summary_line(GetParam().kind, GetParam().omitted), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryLine,
    testing::Values(
        SummaryCase{"printf_kind", kRefused, 231,
                    "… y 231 líneas más como «navegación rechazada: … no puede abrir …» omitidas\n"},
        SummaryCase{"one_line", "la orden %.*s terminó por un error: %s\n", 1,
                    "… y 1 línea más como «la orden … terminó por un error: …» omitida\n"},
        SummaryCase{"percent_sign", "100%% de %d\n", 2, "… y 2 líneas más como «100% de …» omitidas\n"},
        SummaryCase{"named_kind", "No se pudo revisar …: …", 5,
                    "… y 5 líneas más como «No se pudo revisar …: …» omitidas\n"}),
    test::CaseName());

TEST(OneLine, EndsInOneBreakAndIsCutOnACharacter) {
  EXPECT_EQ(one_line("descarga rechazada: x\n"), "descarga rechazada: x\n");
  EXPECT_EQ(one_line("sin salto"), "sin salto\n");
  EXPECT_EQ(one_line("una\nlínea\r falsa\n"), "una línea  falsa\n");
  // "ñ" is two bytes: the cut never splits it.
  std::string enes;
  for (std::size_t i = 0; i < kMaxLineBytes; ++i) enes += "ñ";
  const std::string cut = one_line("x" + enes);
  EXPECT_LE(cut.size(), kMaxLineBytes + std::string_view("…\n").size());
  EXPECT_TRUE(cut.ends_with("ñ…\n")) << cut.substr(cut.size() - 10);
  EXPECT_EQ(cut.substr(0, 3), "xñ");
}

// The read end of a pipe whose write end a Channel writes to.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  // What has arrived so far, waiting up to `wait` for the first bytes.
  std::string take(std::chrono::milliseconds wait = 0ms) {
    std::string out;
    pollfd p{read.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buf[65536];
    for (;;) {
      pollfd q{read.get(), POLLIN, 0};
      if (::poll(&q, 1, 0) <= 0) return out;
      const ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

using test::lines_of;

TEST(Channel, WritesEachAdmittedLineBeforeItReturnsAndTheSummaryWhenTheWindowCloses) {
  Pipe pipe;
  Channel channel(pipe.write.get(), 2, 300ms);
  for (int i = 0; i < 5; ++i) channel.line(kDownload, "descarga rechazada: blob:" + std::to_string(i));
  EXPECT_EQ(pipe.take(), "descarga rechazada: blob:0\ndescarga rechazada: blob:1\n");
  // The summary comes by itself, though no line of the kind follows.
  std::string summary;
  for (int i = 0; i < 50 && summary.empty(); ++i) summary = pipe.take(200ms);
  EXPECT_EQ(summary, "… y 3 líneas más como «descarga rechazada: …» omitidas\n");
}

// Lines per kind as `text` tells them: written, or counted in a summary.
std::map<std::string, std::uint64_t> accounted(const std::string& text) {
  static const std::regex summary("… y (\\d+) líneas? más como «(.*)» omitidas?");
  std::map<std::string, std::uint64_t> out;
  for (const auto& l : lines_of(text)) {
    std::smatch m;
    if (std::regex_match(l, m, summary))
      out[m[2]] += std::stoull(m[1]);
    else
      out[l.substr(0, l.find(' '))]++;
  }
  return out;
}

TEST(Channel, EveryLineFromManyThreadsIsWrittenWholeOrCounted) {
  Pipe pipe;
  constexpr int kThreads = 8, kLines = 2000;
  const std::string kinds[] = {"navegación %s", "descarga %s"};
  const std::map<std::string, std::uint64_t> all = {{"navegación", kThreads / 2 * kLines},
                                                    {"descarga", kThreads / 2 * kLines}};
  std::mutex mutex;
  std::string received;
  std::atomic<bool> reading = true;
  // The reader keeps up, as a terminal's session would.
  std::thread reader([&] {
    while (reading) {
      std::string more = pipe.take(10ms);
      std::lock_guard lock(mutex);
      received += more;
    }
  });
  auto tally = [&] {
    std::lock_guard lock(mutex);
    // A summary names its kind as "navegación …", the kind's lines start "navegación".
    std::map<std::string, std::uint64_t> out;
    for (const auto& [kind, n] : accounted(received)) out[kind.substr(0, kind.find(' '))] += n;
    return out;
  };
  {
    Channel channel(pipe.write.get(), 10, 200ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string& kind = kinds[t % 2];
        for (int i = 0; i < kLines; ++i)
          channel.line(kind,
                       kind.substr(0, kind.find(' ')) + " " + std::to_string(t) + "/" + std::to_string(i));
      });
    for (auto& t : threads) t.join();
    // The last summaries come when their windows close.
    const auto deadline = Clock::now() + 60s;
    while (tally() != all && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  reading = false;
  reader.join();
  EXPECT_EQ(tally(), all);
}

TEST(Channel, AReaderThatStoppedReadingNeverHoldsTheWriter) {
  Pipe pipe;
  // Fill the pipe through the test's own end; the end the channel gets stays blocking.
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (::write(pipe.write.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, 0), 0);

  Channel channel(pipe.write.get(), 10, 300ms);
  auto wrote = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) channel.line(kDownload, "descarga rechazada: data:" + std::to_string(i));
  });
  const bool returned = wrote.wait_for(10s) == std::future_status::ready;
  // Let a writer that hung go before failing.
  std::string after = pipe.take();
  ASSERT_TRUE(returned) << "a line waited for the reader";
  after.erase(0, after.find_first_not_of('x'));
  EXPECT_EQ(after.find("data:"), std::string::npos) << after;
  // Once the reader is back, what could not be written is told.
  for (int i = 0; i < 100 && after.find('\n') == std::string::npos; ++i) after += pipe.take(200ms);
  EXPECT_EQ(after, "… y 3 líneas más como «descarga rechazada: …» omitidas\n");
}

}  // namespace
}  // namespace kurlo::diag
