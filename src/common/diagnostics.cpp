/*
 * Standard-error text goes through one process-wide Channel. A Limiter admits each line by its
 * kind, a burst per window, and lines from other processes also spend a shared ByteBudget before
 * one_line shapes and writes them. Lines that are refused or can't be written count as omitted. A
 * summarizer thread, started at the first such line, wakes when each window closes and writes
 * summary_line for them, and flush writes whatever is left. line_template turns a foreign line
 * into a kind, and the real descriptor can be changed only before standard_error first builds the
 * channel.
 */
#include "common/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <format>
#include <system_error>
#include <utility>

#include "common/unique_fd.hpp"

namespace kurlo::diag {
namespace {

// Three UTF-8 bytes, used both as the mark for removed text and as the name of the kind that
// overflowing kinds share in Limiter.
constexpr std::string_view kEllipsis = "…";

// The kind as a person reads it in a summary: printf conversions shown as "…", no line break.
std::string shown_kind(std::string_view kind) {
  std::string out;
  for (std::size_t i = 0; i < kind.size(); ++i) {
    if (kind[i] == '\n' || kind[i] == '\r') continue;
    if (kind[i] != '%') {
      out += kind[i];
      continue;
    }
    if (i + 1 < kind.size() && kind[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Flags, width, precision and length run up to the conversion letter.
    std::size_t end = i + 1;
    while (end < kind.size() &&
           std::string_view("-+ #0123456789.*hlLqjzt").find(kind[end]) != std::string_view::npos)
      ++end;
    out += kEllipsis;
    // i lands on the conversion letter, which the loop's ++i skips; a lone '%' at the very end
    // leaves i at the size and ends the loop.
    i = end;
  }
  return out;
}

// Formats into a 512-byte stack buffer first; only a longer result formats again into a heap
// string, from the untouched args, which is why the first pass uses a copy. An encoding error
// returns the raw format.
std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return format;
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  // The size + 1 lets vsnprintf put its terminating NUL in the string's own terminator slot, so
  // all n characters fit.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

// Atomic because set_real_standard_error and the first standard_error call may run on different
// threads; channel_made marks that the Channel has copied real_fd.
std::atomic<int> real_fd{STDERR_FILENO};
std::atomic<bool> channel_made{false};

bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A word varies when it holds any digit ("pid1234", "v2") or is at least eight hex letters long
// ("abcdefab"); "worker" or "failed" stay as written.
bool varies(std::string_view word) {
  constexpr std::size_t kHexWord = 8;
  if (std::ranges::any_of(word, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) return true;
  return word.size() >= kHexWord &&
         std::ranges::all_of(word, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The quote that opens at the start of `text`, if it closes: the opening quote, the quoted text,
// the closing quote.
struct Quote {
  std::string_view open, text, close;
};
// Openers are tried in table order, and the backtick closes with an apostrophe. An unclosed quote
// gives nullopt, so its opening byte is copied as plain text.
std::optional<Quote> quoted(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kQuotes[] = {
      {"'", "'"}, {"\"", "\""}, {"`", "'"}, {"«", "»"}, {"“", "”"}, {"‘", "’"}};
  for (const auto& [open, close] : kQuotes)
    if (text.starts_with(open))
      if (const std::size_t end = text.find(close, open.size()); end != std::string_view::npos)
        return Quote{open, text.substr(open.size(), end - open.size()), close};
  return std::nullopt;
}

}  // namespace

Channel& standard_error() {
  // Never destroyed: lines may come from threads that outlive static destruction.
  static Channel* channel = [] {
    channel_made = true;
    return new Channel(real_fd.load());
  }();
  return *channel;
}

int real_standard_error() { return real_fd.load(); }

// Refused once the channel exists, because the Channel keeps the descriptor it was built with.
bool set_real_standard_error(int fd) {
  if (channel_made) return false;
  real_fd = fd;
  return true;
}

// Example: "worker 4711 failed on /tmp/x: 'foo'" becomes "worker … failed on …: '…'". The digits
// vary, the path starts after a blank and ends at ':', and the quote opens after ": ".
std::string line_template(std::string_view text, std::size_t max_bytes) {
  std::string out;
  // Whether the next byte starts a word, a quote or a path (not "wasn't", not "a/b").
  bool at_start = true;
  const auto up_to_space = [&](std::size_t from) { return std::min(text.find_first_of(" \t", from), text.size()); };
  // Stops once out reaches max_bytes, but the last piece appended can overshoot; the cut below
  // trims it.
  for (std::size_t i = 0; i < text.size() && out.size() < max_bytes;) {
    const char c = text[i];
    if (is_word_byte(c)) {
      std::size_t end = i;
      while (end < text.size() && is_word_byte(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      // A word followed by "://" starts an address: the word and everything up to the next blank
      // become one ellipsis.
      if (text.substr(end).starts_with("://")) {
        out += kEllipsis;
        end = up_to_space(end);
      } else {
        out += varies(word) ? kEllipsis : word;
      }
      i = end;
      at_start = false;
    } else if (c == '/' && at_start) {
      out += kEllipsis;
      i = std::min(text.find_first_of(" \t:,;)]'\"", i), text.size());
      at_start = false;
    } else if (const auto q = at_start ? quoted(text.substr(i)) : std::nullopt) {
      out += q->open;
      out += kEllipsis;
      out += q->close;
      i += q->open.size() + q->text.size() + q->close.size();
      at_start = false;
    } else {
      out += c == '\n' || c == '\r' ? ' ' : c;
      // These bytes make the next byte a token start, so "=/etc" or "(x" still reach the path and
      // quote rules.
      at_start = std::string_view(" \t([{=:,<").find(c) != std::string_view::npos;
      ++i;
    }
  }
  // Steps back from continuation bytes to a UTF-8 lead byte. Example: max 80 with an ellipsis at
  // bytes 79–81 gives cut 79, which drops the whole ellipsis instead of splitting it.
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Refills at per_second_ for the time since the last call, capped at burst_, then spends. Example:
// with 1024/s and 0 left, a call 0.5 s later has 512; asking for 600 fails, leaves 512 and still
// moves last_. The first call starts from the full burst.
bool ByteBudget::take(std::size_t bytes, Clock::time_point now) {
  if (last_) {
    const double seconds = std::chrono::duration<double>(now - *last_).count();
    left_ = std::min(static_cast<double>(burst_), left_ + seconds * static_cast<double>(per_second_));
  }
  last_ = now;
  if (static_cast<double>(bytes) > left_) return false;
  left_ -= static_cast<double>(bytes);
  return true;
}

std::string summary_line(std::string_view kind, std::uint64_t omitted) {
  if (omitted == 1) return std::format("… y 1 línea más como «{}» omitida\n", shown_kind(kind));
  return std::format("… y {} líneas más como «{}» omitidas\n", omitted, shown_kind(kind));
}

// Trailing breaks go first, so "x\n" ends as "x\n", not "x \n". The longest result is 1024 bytes,
// a 3-byte ellipsis and "\n", which other_process_line charges as kMaxLineBytes + 4.
std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  if (text.size() > kMaxLineBytes) {
    std::size_t cut = kMaxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out.assign(text.substr(0, cut));
    out += kEllipsis;
  } else {
    out.assign(text);
  }
  // One failure, one line: a text never starts a line of its own.
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  out += '\n';
  return out;
}

// Once kinds_ is full and nothing can be forgotten, new names share the ellipsis kind. That entry
// is never erased, so its counts survive.
Limiter::Kind& Limiter::kind(std::string_view name, Clock::time_point now) {
  if (auto it = kinds_.find(name); it != kinds_.end()) return it->second;
  // Kinds whose window closed with nothing left to tell are forgotten first: lines of other
  // programs bring kinds of their own, and the log lasts longer than they do.
  if (kinds_.size() >= kMaxKinds)
    std::erase_if(kinds_, [&](const auto& entry) {
      const Kind& k = entry.second;
      // Only kinds with nothing left to tell go, so no pending summary is lost.
      return entry.first != kEllipsis && k.omitted == 0 && (!k.open || now - k.opened >= window_);
    });
  if (kinds_.size() >= kMaxKinds) return kinds_[std::string(kEllipsis)];
  return kinds_[std::string(name)];
}

// A closed or never-opened window restarts and hands back its omitted count. Example with burst
// 10: the 11th line inside one window gives write=false; the first line after the window gives
// write=true and closed_omitted=1.
Limiter::Admission Limiter::admit(std::string_view name, Clock::time_point now) {
  Kind& k = kind(name, now);
  Admission a;
  if (!k.open || now - k.opened >= window_) {
    a.closed_omitted = std::exchange(k.omitted, 0);
    k.open = true;
    k.opened = now;
    k.written = 0;
  }
  if (k.written < burst_) {
    ++k.written;
    a.write = true;
  } else {
    ++k.omitted;
  }
  return a;
}

// Opens a closed window so next_close schedules a summary for these lines; an open window keeps
// its start.
void Limiter::omit(std::string_view name, std::uint64_t lines, Clock::time_point now) {
  Kind& k = kind(name, now);
  if (!k.open) {
    k.open = true;
    k.opened = now;
    k.written = 0;
  }
  k.omitted += lines;
}

// Marks each reported kind closed, so its next line starts a fresh window at that line's time.
std::vector<Limiter::Summary> Limiter::closed(Clock::time_point now) {
  std::vector<Summary> out;
  for (auto& [name, k] : kinds_) {
    if (!k.open || k.omitted == 0 || now - k.opened < window_) continue;
    out.push_back({name, std::exchange(k.omitted, 0)});
    k.open = false;
  }
  return out;
}

std::vector<Limiter::Summary> Limiter::pending() {
  std::vector<Summary> out;
  for (auto& [name, k] : kinds_)
    if (k.omitted > 0) out.push_back({name, std::exchange(k.omitted, 0)});
  return out;
}

// The earliest close among windows that have something to tell; nullopt makes the summarizer wait
// without a deadline.
std::optional<Clock::time_point> Limiter::next_close() const {
  std::optional<Clock::time_point> first;
  for (const auto& [name, k] : kinds_)
    if (k.open && k.omitted > 0 && (!first || k.opened + window_ < *first)) first = k.opened + window_;
  return first;
}

Channel::Channel(int fd, std::size_t burst, Clock::duration window) : fd_(fd), limiter_(burst, window) {}

// stopping_ is set under the lock so the summarizer sees it when it wakes, and the join ends
// before the members it uses are destroyed.
Channel::~Channel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (summarizer_.joinable()) summarizer_.join();
}

void Channel::line(std::string_view kind, std::string_view text) {
  Limiter::Admission a;
  {
    std::lock_guard lock(mutex_);
    a = limiter_.admit(kind, Clock::now());
  }
  admitted(kind, text, a);
}

void Channel::other_process_line(std::string_view kind, std::string_view text) {
  Limiter::Admission a;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    a = limiter_.admit(kind, now);
    // Charges the line with its break, up to the longest one_line output. A refusal is counted as
    // omitted, so it shows up in a summary.
    if (a.write && !other_processes_.take(std::min(text.size() + 1, kMaxLineBytes + 4), now)) {
      a.write = false;
      limiter_.omit(kind, 1, now);
    }
  }
  admitted(kind, text, a);
}

// The closed window's summary is written before the new window's first line. If that write fails,
// its count moves into the new window.
void Channel::admitted(std::string_view kind, std::string_view text, Limiter::Admission a) {
  if (a.closed_omitted > 0 && !write(summary_line(kind, a.closed_omitted))) {
    std::lock_guard lock(mutex_);
    limiter_.omit(kind, a.closed_omitted, Clock::now());
  }
  // Any line not written, whether refused or failed, falls through to start or wake the summarizer
  // so it recomputes next_close.
  if (a.write && write(one_line(text))) return;
  std::lock_guard lock(mutex_);
  if (a.write) limiter_.omit(kind, 1, Clock::now());
  if (!summarizer_.joinable()) {
    try {
      summarizer_ = std::thread([this] { summaries(); });
    } catch (const std::system_error&) {
      // Without the thread a summary waits for the next line of its kind.
    }
  }
  wake_.notify_all();
}

// Counts are taken under the lock and written outside it; a failed write loses them, since pending
// already cleared them.
void Channel::flush() {
  std::vector<Limiter::Summary> due;
  {
    std::lock_guard lock(mutex_);
    due = limiter_.pending();
  }
  for (const auto& summary : due) (void)write(summary_line(summary.kind, summary.omitted));
}

// A pipe or terminal whose reader stopped reading would hold a plain write until it reads again:
// such lines go through a description of this process's own that never waits, and are counted as
// omitted when the reader is behind.
bool Channel::write(std::string_view text) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  // Regular files take a plain write. Sockets get MSG_DONTWAIT and MSG_NOSIGNAL, so a full buffer
  // or closed peer fails instead of blocking or raising SIGPIPE, and a short send counts as
  // failure.
  if (S_ISREG(st.st_mode)) return write_all(fd_, text.data(), text.size());
  if (S_ISSOCK(st.st_mode))
    return ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  std::shared_ptr<int> own;
  {
    std::lock_guard lock(mutex_);
    // The cached copy is reused only while fd_ still names the same file (device and inode);
    // otherwise a new one is opened.
    if (private_fd_ && private_dev_ == st.st_dev && private_ino_ == st.st_ino) own = private_fd_;
  }
  if (!own) {
    // Reopening through /proc gives a new open file description, so O_NONBLOCK affects only this
    // process's copy and not the one shared with others.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // A pipe that nobody reads takes no line.
      if (errno == ENXIO) return false;
      // When reopening fails, the line is written only if a zero-timeout poll says the descriptor
      // is writable right now.
      pollfd p{fd_, POLLOUT, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && write_all(fd_, text.data(), text.size());
    }
    // Shared so a writer still using an old copy keeps it open while another thread replaces
    // private_fd_; the last holder closes it.
    own = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    std::lock_guard lock(mutex_);
    private_fd_ = own;
    private_dev_ = st.st_dev;
    private_ino_ = st.st_ino;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(*own, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Runs under the mutex but writes with it released, so line() is never held up by a slow write.
// Spurious wakes just loop and recheck next_close.
void Channel::summaries() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto next = limiter_.next_close();
    if (!next) {
      wake_.wait(lock);
      continue;
    }
    if (Clock::now() < *next) {
      wake_.wait_until(lock, *next);
      continue;
    }
    auto due = limiter_.closed(Clock::now());
    lock.unlock();
    std::vector<Limiter::Summary> unwritten;
    for (auto& summary : due)
      if (!write(summary_line(summary.kind, summary.omitted))) unwritten.push_back(std::move(summary));
    lock.lock();
    // The reader is behind: they are told in a later window.
    for (const auto& summary : unwritten) limiter_.omit(summary.kind, summary.omitted, Clock::now());
  }
}

void line(std::string_view kind, std::string_view text) { standard_error().line(kind, text); }

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  // The format string is the kind, so every line from one call site shares a kind whatever its
  // arguments.
  standard_error().line(format, text);
}

// Bypasses the Channel and Limiter: writes straight to the real descriptor, adds a missing newline
// and ignores failure. An empty text writes a lone newline.
void always(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  (void)write_all(real_standard_error(), out.data(), out.size());
}

void always_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  always(text);
}

}  // namespace kurlo::diag
