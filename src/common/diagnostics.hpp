// Diagnostic lines on standard error. Each line has a kind, the template it was written from (a
// page varies the address in it, not the template): the first lines of each kind in a window pass,
// the rest are counted and told in one summary line when the window closes. A page that makes the
// shell refuse something hundreds of times a second so costs the log a few lines, and a new kind's
// first lines always appear. Writing never waits on a reader that stopped reading.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kurlo::diag {

using Clock = std::chrono::steady_clock;

// Ten lines of a kind every ten seconds keep a burst of real failures readable; with lines cut at
// 1 KiB, each kind costs the log at most about 1 KiB/s, and the kinds a page can provoke together
// a few KiB/s.
inline constexpr std::size_t kBurstLines = 10;
inline constexpr Clock::duration kWindow = std::chrono::seconds(10);
inline constexpr std::size_t kMaxLineBytes = 1024;
// Kinds are templates compiled into the shell or taken from other programs' lines; past this many
// at once, new ones share one count.
inline constexpr std::size_t kMaxKinds = 256;
// A kind taken from a line is its start: further on, only the details differ.
inline constexpr std::size_t kKindBytes = 80;
// Lines of the engine's processes and the helpers together, on top of each kind's burst: whatever
// kinds a page makes them write, they cost the log at most this much.
inline constexpr std::size_t kOtherProcessBytesPerSecond = 1024;
inline constexpr std::size_t kOtherProcessBurstBytes = 16 * 1024;

// The line that tells how many lines of `kind` were left out.
std::string summary_line(std::string_view kind, std::uint64_t omitted);

// `text` as one line: without line breaks of its own, cut at kMaxLineBytes (on a character
// boundary, marked with "…"), ending in one "\n".
std::string one_line(std::string_view text);

// The kind of a line written by another program (or by a library without a kind of its own): its
// start, with what varies from one line of the same kind to the next taken out and shown as "…":
// words holding a digit (counts, times, process ids, addresses), long hexadecimal words, quoted
// texts, addresses ("scheme://…") and paths. So one warning written by many processes is one kind.
std::string line_template(std::string_view text, std::size_t max_bytes = kKindBytes);

// A byte stream (a pipe several programs write to) cut into lines: whole lines as they end, a line
// that passes kMaxLineBytes at once, cut (the rest of it up to its break is dropped), and what is
// left without a break when asked.
class LineSplitter {
 public:
  // Its room is taken once: a line is cut up without taking memory, even when the heap failed.
  LineSplitter() { line_.reserve(kMaxLineBytes + 1); }
  template <class F>
  void feed(std::string_view bytes, F&& out) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      const std::string_view part = bytes.substr(0, end);
      if (!skipping_) {
        line_.append(part.substr(0, std::min(part.size(), kMaxLineBytes + 1 - line_.size())));
        if (line_.size() > kMaxLineBytes) {
          out(std::string_view(line_));
          line_.clear();
          skipping_ = true;
        }
      }
      if (end == std::string_view::npos) return;
      if (!skipping_) out(std::string_view(line_));
      line_.clear();
      skipping_ = false;
      bytes.remove_prefix(end + 1);
    }
  }
  // The line begun and not yet ended, as a line of its own.
  template <class F>
  void flush(F&& out) {
    if (!line_.empty()) out(std::string_view(line_));
    line_.clear();
  }
  bool pending() const { return !line_.empty(); }

 private:
  std::string line_;
  bool skipping_ = false;
};

// At most `per_second` bytes a second on average, `burst` at once.
class ByteBudget {
 public:
  ByteBudget(std::size_t per_second = kOtherProcessBytesPerSecond, std::size_t burst = kOtherProcessBurstBytes)
      : per_second_(per_second), burst_(burst), left_(static_cast<double>(burst)) {}
  // Whether `bytes` fit now; when they do, they are spent.
  bool take(std::size_t bytes, Clock::time_point now);

 private:
  std::size_t per_second_, burst_;
  double left_;
  std::optional<Clock::time_point> last_;
};

// Which lines of each kind pass. Not thread-safe: Channel locks around it.
class Limiter {
 public:
  explicit Limiter(std::size_t burst = kBurstLines, Clock::duration window = kWindow)
      : burst_(burst), window_(window) {}

  // Whether a line of `kind` at `now` is written (when it is not, it counts as omitted), and how
  // many lines of the kind's window that closed before it were omitted: their summary comes first.
  struct Admission {
    bool write = false;
    std::uint64_t closed_omitted = 0;
  };
  Admission admit(std::string_view kind, Clock::time_point now);
  // Lines of `kind` that were admitted but could not be written count as omitted too.
  void omit(std::string_view kind, std::uint64_t lines, Clock::time_point now);

  struct Summary {
    std::string kind;
    std::uint64_t omitted = 0;
  };
  // The kinds whose window closed by `now` with lines omitted, each once; their windows start
  // again with the next line.
  std::vector<Summary> closed(Clock::time_point now);
  // Every kind with lines omitted, each once, whether its window closed or not (the process ends).
  std::vector<Summary> pending();
  // When the first window with lines omitted closes.
  std::optional<Clock::time_point> next_close() const;

 private:
  struct Kind {
    Clock::time_point opened;
    std::size_t written = 0;
    std::uint64_t omitted = 0;
    bool open = false;
  };
  Kind& kind(std::string_view name, Clock::time_point now);

  std::size_t burst_;
  Clock::duration window_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// Lines to one descriptor through a Limiter, from any thread. Summaries are written by a thread of
// its own, started with the first omitted line, when each window closes.
class Channel {
 public:
  explicit Channel(int fd = 2, std::size_t burst = kBurstLines, Clock::duration window = kWindow);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void line(std::string_view kind, std::string_view text);
  // A line another process wrote: it passes its kind's burst and the budget of all such lines.
  void other_process_line(std::string_view kind, std::string_view text);
  // Writes the summaries of every kind with lines omitted so far, windows closed or not.
  void flush();

 private:
  void admitted(std::string_view kind, std::string_view text, Limiter::Admission a);
  bool write(std::string_view text);
  void summaries();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Limiter limiter_;
  ByteBudget other_processes_;
  // A description of the descriptor's pipe or terminal of this process's own, non-blocking, and
  // which file it is a description of.
  std::shared_ptr<int> private_fd_;
  std::uint64_t private_dev_ = 0, private_ino_ = 0;
  std::thread summarizer_;
  bool stopping_ = false;
};

// The channel every line of standard error goes through.
Channel& standard_error();
// Where standard error's lines are written: descriptor 2, or once it is captured
// (common/stderr_capture.hpp) the private copy of what descriptor 2 was.
int real_standard_error();
// Sets that copy; only before the channel's first line (false after it).
bool set_real_standard_error(int fd);

// One line on standard error, of kind `kind` (a constant: the template the text was made from).
void line(std::string_view kind, std::string_view text);
// The same, formatted by printf rules; the format is the kind.
[[gnu::format(printf, 1, 2)]] void print(const char* format, ...);

// Lines that must appear whatever came before (the process ends right after): written at once,
// whole, and never counted or left out.
void always(std::string_view text);
[[gnu::format(printf, 1, 2)]] void always_print(const char* format, ...);

}  // namespace kurlo::diag
