#include "common/stderr_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <span>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/diagnostics.hpp"

namespace kurlo::diag {
namespace {

// A line begun without its break is told as it is after this long: a process that writes a
// prompt, or ended in the middle of a line, still gets it out.
constexpr int kPartialLineMs = 200;
// How long a fatal signal or the process's end waits for the reader to forward what is pending.
constexpr int kFlushWaitMs = 1000;
// Room for a burst of the engine's processes while the reader catches up.
constexpr int kPipeBytes = 256 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// A crash: what glibc, GLib or the C++ runtime wrote just before it must still get out.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
// Asked to end: the lines pending go out as at a normal end.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

constexpr char kAskExit = 'x';
constexpr char kAskDying = 'd';

// Set once, before the reader starts, and never freed: a signal handler and the process's end
// reach it while other threads still run.
struct Capture {
  int real = -1;
  int read = -1;
  int wake_write = -1, wake_read = -1;
  int done_write = -1, done_read = -1;
  std::atomic<pid_t> reader{0};
  // A fatal signal: lines go out as they are, no lock and no allocation (the heap may be what
  // failed).
  std::atomic<bool> dying{false};
};
Capture* capture = nullptr;

// A descriptor of its own above the standard three (which the process may have started without).
int above_stdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

bool make_pipe(int& read, int& write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read = above_stdio(fds[0]);
  write = above_stdio(fds[1]);
  return read >= 0 && write >= 0;
}

// Only what signal handlers may call: a line written as it is, while the reader of the real
// standard error takes it, never waiting long for one that stopped.
void write_raw(std::string_view line, bool with_break) {
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>("\n"), 1}};
  pollfd p{capture->real, POLLOUT, 0};
  if (::poll(&p, 1, 100) == 1 && (p.revents & POLLOUT)) (void)::writev(capture->real, parts, with_break ? 2 : 1);
}

// Everything in the pipe now, as it is: the reader cannot.
void drain_raw() {
  char buf[4096];
  for (ssize_t n; (n = ::read(capture->read, buf, sizeof buf)) > 0;)
    write_raw(std::string_view(buf, static_cast<std::size_t>(n)), false);
}

// Asks the reader to forward what is pending and waits for it, a bounded time: the thread that
// holds what the reader needs may be this one, stopped in a handler.
bool ask_reader(char ask) {
  if (::write(capture->wake_write, &ask, 1) != 1) return false;
  pollfd p{capture->done_read, POLLIN, 0};
  if (::poll(&p, 1, kFlushWaitMs) != 1) return false;
  char done = 0;
  (void)::read(capture->done_read, &done, 1);
  return true;
}

void on_signal(int sig) {
  const int saved = errno;
  const bool crash = std::ranges::find(kCrashSignals, sig) != std::end(kCrashSignals);
  if (crash) capture->dying = true;
  if (::gettid() == capture->reader.load() || !ask_reader(crash ? kAskDying : kAskExit)) drain_raw();
  // The default action comes as soon as this returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  errno = saved;
  ::raise(sig);
}

void flush_at_exit() {
  if (::gettid() != capture->reader.load()) (void)ask_reader(kAskExit);
  // What the process writes from here to its very end goes straight out.
  ::dup2(capture->real, STDERR_FILENO);
}

void forward(std::string_view line) {
  // GLib sets warnings apart with an empty line before them: it tells nothing.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  if (capture->dying) {
    write_raw(line, true);
    return;
  }
  standard_error().other_process_line(line_template(line), line);
}

void read_lines() {
  capture->reader = ::gettid();
  pthread_setname_np(pthread_self(), "kurlo-stderr");
  LineSplitter lines;
  static char buf[kReadBytes];
  const auto drain = [&] {
    for (ssize_t n; (n = ::read(capture->read, buf, sizeof buf)) > 0;)
      lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), forward);
    lines.flush(forward);
  };
  for (;;) {
    pollfd p[2] = {{capture->read, POLLIN, 0}, {capture->wake_read, POLLIN, 0}};
    const int ready = ::poll(p, 2, lines.pending() ? kPartialLineMs : -1);
    if (ready < 0) continue;
    if (ready == 0) lines.flush(forward);
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::read(capture->read, buf, sizeof buf);
      if (n > 0) lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), forward);
    }
    if (p[1].revents & POLLIN) {
      char ask = 0;
      if (::read(capture->wake_read, &ask, 1) != 1) continue;
      drain();
      if (ask == kAskExit) standard_error().flush();
      const char done = ask;
      (void)::write(capture->done_write, &done, 1);
    }
  }
}

// A stack for the handler of the main thread, so that a stack overflow still flushes.
void set_alternate_stack() {
  static char* stack = static_cast<char*>(std::malloc(kAltStackBytes));
  if (!stack) return;
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = kAltStackBytes;
  (void)::sigaltstack(&ss, nullptr);
}

}  // namespace

bool capture_standard_error() {
  if (capture) return true;
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return false;
  auto* c = new Capture;
  int pipe_write = -1;
  c->real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (c->real < 0 || !make_pipe(c->read, pipe_write) || !make_pipe(c->wake_read, c->wake_write) ||
      !make_pipe(c->done_read, c->done_write) || !set_real_standard_error(c->real)) {
    for (int fd : {c->real, c->read, pipe_write, c->wake_read, c->wake_write, c->done_read, c->done_write})
      if (fd >= 0) ::close(fd);
    delete c;
    return false;
  }
  (void)::fcntl(c->read, F_SETFL, O_NONBLOCK);
  (void)::fcntl(c->wake_write, F_SETFL, O_NONBLOCK);
  (void)::fcntl(c->done_read, F_SETFL, O_NONBLOCK);
  (void)::fcntl(pipe_write, F_SETPIPE_SZ, kPipeBytes);
  capture = c;

  // The reader takes no signal meant for the process: a handler there would wait for itself.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(read_lines).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    capture = nullptr;
    set_real_standard_error(STDERR_FILENO);
    for (int fd : {c->real, c->read, pipe_write, c->wake_read, c->wake_write, c->done_read, c->done_write})
      ::close(fd);
    delete c;
    return false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // From here on, what anything writes on descriptor 2 reaches the reader.
  ::dup2(pipe_write, STDERR_FILENO);
  ::close(pipe_write);

  set_alternate_stack();
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_ONSTACK;
  sigfillset(&action.sa_mask);
  for (const auto& signals : {std::span<const int>(kCrashSignals), std::span<const int>(kEndSignals)})
    for (int sig : signals) {
      struct sigaction current {};
      // A signal the process was started to ignore stays ignored.
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
  std::atexit(flush_at_exit);
  return true;
}

}  // namespace kurlo::diag
