/*
 * Starts child processes for tests, stops them, and finds this process's children through /proc.
 * ChildProcess and run_command start through spawn, which runs argv[0] by path with a merged
 * environment and standard input from /dev/null. run_test_child forks instead, so its callback and
 * environment changes stay in the child. ChildProcess keeps a pid until running() or stop() reaps
 * it, then holds -1 so later calls send no signal. Readers of /proc/<pid>/stat look after the last
 * ')' because a command name may hold spaces or parentheses.
 */
#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kurlo::test {
namespace {

// The pointers aim into the strings of v and end with the null that argv and envp need. They stay
// valid only while v lives unchanged.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The environment is the inherited entries minus any whose "NAME=" part matches an extra entry,
// followed by the extras. With HOME=/x inherited and HOME=/y given, only HOME=/y is passed.
pid_t spawn(const std::vector<std::string>& argv_in, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<std::string> argv = argv_in;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto argp = pointers(argv);
  auto envp = pointers(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  pid_t pid = -1;
  // argv[0] is taken as a path, with no PATH search. posix_spawn returns the error number instead
  // of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_in[0] + ": " + std::strerror(rc));
  return pid;
}

// The state letter and parent of a process from /proc/<pid>/stat; state 0 once it is gone.
std::pair<char, pid_t> state_and_parent(pid_t pid) {
  // A missing file reads as an empty string, so a process that is gone answers {0, 0}. After the
  // last ") " come the state letter at end+2 and the parent pid at end+4.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto end = stat.rfind(") ");
  if (end == std::string::npos || end + 4 > stat.size()) return {0, 0};
  return {stat[end + 2], static_cast<pid_t>(std::atoi(stat.c_str() + end + 4))};
}

}  // namespace

void end_engine_processes() {
  std::vector<pid_t> engines;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (state_and_parent(pid).second != getpid()) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.starts_with("WebKit")) engines.push_back(pid);
  }
  for (pid_t pid : engines) kill(pid, SIGKILL);
  // GLib reaps the ones it started; an ended process that is not reaped yet writes nothing. One
  // busy writing to a loaded disk ends once the write is done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // One 60-second deadline is shared by all the waits. A process counts as done once its stat file
  // is gone or it is a zombie.
  for (pid_t pid : engines)
    while (state_and_parent(pid).first != 0 && state_and_parent(pid).first != 'Z' &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env)
    : pid_(spawn(argv, extra_env, -1)) {}

// The child this object held is stopped and reaped before it takes the other's pid, which leaves
// the other empty.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns the pid only when the child has ended, and it reaps it.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Sends SIGTERM, then checks every 10 ms. Once grace passes (3000 ms by default) it sends SIGKILL
// and waits blocking. A failing waitpid also ends the loop.
void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                std::string* output) {
  int pipe_fds[2] = {-1, -1};
  // With O_CLOEXEC the pipe's own descriptors close at exec. Only the dup2 copies on 1 and 2 reach
  // the program.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = -1;
  try {
    pid = spawn(argv, extra_env, pipe_fds[1]);
  } catch (...) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  // The parent's write end must close, or read would never see the end of the output.
  close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::filesystem::path("/proc") / entry->d_name / "stat");
    std::string line((std::istreambuf_iterator<char>(stat)), {});
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The state is read but not checked, so zombies match too. The name is compared cut to 15
    // bytes, as the kernel stores it.
    if (ppid == getpid() && std::string_view(line).substr(open + 1, close - open - 1) == name.substr(0, 15))
      out.push_back(pid);
  }
  closedir(proc);
  return out;
}

std::vector<pid_t> stop_children_named(std::string_view name, std::size_t count,
                                       std::chrono::milliseconds limit) {
  std::vector<pid_t> found;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Rescans every millisecond. When the limit passes it stops whatever it found, which may be
  // fewer than count.
  while ((found = children_named(name)).size() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (pid_t pid : found) kill(pid, SIGSTOP);
  return found;
}

std::pair<int, std::string> run_test_child(const std::string& exe, const std::string& filter,
                                           const std::vector<std::string>& env,
                                           const std::function<bool()>& prepare) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  const std::string filter_arg = "--gtest_filter=" + filter;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    // putenv keeps the pointer itself. The strings stay valid in the child's copy of memory until
    // execl replaces it.
    for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
    if (prepare && !prepare()) _exit(126);
    execl(exe.c_str(), exe.c_str(), filter_arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  close(out[0]);
  int status = 0;
  // A failed fork still gets here: its write end is closed, so read sees end of file at once and
  // -1 comes back.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {-1, text};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

}  // namespace kurlo::test
