#include "common/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <format>
#include <system_error>
#include <utility>

#include "common/unique_fd.hpp"

namespace kurlo::diag {
namespace {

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
    i = end;
  }
  return out;
}

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return format;
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

Channel& standard_error() {
  // Never destroyed: lines may come from threads that outlive static destruction.
  static Channel* channel = new Channel(STDERR_FILENO);
  return *channel;
}

}  // namespace

std::string summary_line(std::string_view kind, std::uint64_t omitted) {
  if (omitted == 1) return std::format("… y 1 línea más como «{}» omitida\n", shown_kind(kind));
  return std::format("… y {} líneas más como «{}» omitidas\n", omitted, shown_kind(kind));
}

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

Limiter::Kind& Limiter::kind(std::string_view name) {
  if (auto it = kinds_.find(name); it != kinds_.end()) return it->second;
  if (kinds_.size() >= kMaxKinds) return kinds_[std::string(kEllipsis)];
  return kinds_[std::string(name)];
}

Limiter::Admission Limiter::admit(std::string_view name, Clock::time_point now) {
  Kind& k = kind(name);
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

void Limiter::omit(std::string_view name, std::uint64_t lines, Clock::time_point now) {
  Kind& k = kind(name);
  if (!k.open) {
    k.open = true;
    k.opened = now;
    k.written = 0;
  }
  k.omitted += lines;
}

std::vector<Limiter::Summary> Limiter::closed(Clock::time_point now) {
  std::vector<Summary> out;
  for (auto& [name, k] : kinds_) {
    if (!k.open || k.omitted == 0 || now - k.opened < window_) continue;
    out.push_back({name, std::exchange(k.omitted, 0)});
    k.open = false;
  }
  return out;
}

std::optional<Clock::time_point> Limiter::next_close() const {
  std::optional<Clock::time_point> first;
  for (const auto& [name, k] : kinds_)
    if (k.open && k.omitted > 0 && (!first || k.opened + window_ < *first)) first = k.opened + window_;
  return first;
}

Channel::Channel(int fd, std::size_t burst, Clock::duration window) : fd_(fd), limiter_(burst, window) {}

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
  if (a.closed_omitted > 0 && !write(summary_line(kind, a.closed_omitted))) {
    std::lock_guard lock(mutex_);
    limiter_.omit(kind, a.closed_omitted, Clock::now());
  }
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

// A pipe or terminal whose reader stopped reading would hold a plain write until it reads again:
// such lines go through a description of this process's own that never waits, and are counted as
// omitted when the reader is behind.
bool Channel::write(std::string_view text) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return write_all(fd_, text.data(), text.size());
  if (S_ISSOCK(st.st_mode))
    return ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  std::shared_ptr<int> own;
  {
    std::lock_guard lock(mutex_);
    if (private_fd_ && private_dev_ == st.st_dev && private_ino_ == st.st_ino) own = private_fd_;
  }
  if (!own) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // A pipe that nobody reads takes no line.
      if (errno == ENXIO) return false;
      pollfd p{fd_, POLLOUT, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && write_all(fd_, text.data(), text.size());
    }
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
  standard_error().line(format, text);
}

void always(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  (void)write_all(STDERR_FILENO, out.data(), out.size());
}

void always_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  always(text);
}

}  // namespace kurlo::diag
