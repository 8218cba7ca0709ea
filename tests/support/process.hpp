// Child processes that tests start and always stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kurlo::test {

// A running child, stopped with SIGTERM (then SIGKILL) and reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (a path) with the given extra environment entries ("NAME=value").
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
};

// Ends the web engine's helper processes (WebKit's network and web processes) among this process's
// children and waits until they are gone. They live as long as the process that started them and
// write into the engine's data and cache folders at any moment: a test ends them before it removes
// those folders.
void end_engine_processes();

// This process's children whose name is `name` (the kernel keeps its first 15 bytes), ended ones
// not yet reaped included.
std::vector<pid_t> children_named(std::string_view name);

// Waits (up to `limit`) until `count` such children run, and stops each one found with SIGSTOP:
// they never end by themselves after that. Answers those found.
std::vector<pid_t> stop_children_named(std::string_view name, std::size_t count,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

// Runs the tests that `filter` (a GoogleTest filter) selects in the test program `exe`, in a child
// process with the environment entries `env` ("NAME=value") set and `prepare` run first, in the
// child before the program starts (false from it ends the child with 126). Answers the exit status
// (128 + the signal when one ended it) and what the child wrote on standard output and error.
std::pair<int, std::string> run_test_child(const std::string& exe, const std::string& filter,
                                           const std::vector<std::string>& env,
                                           const std::function<bool()>& prepare = {});

// Runs a command to its end; returns its exit status (-1 when it could not run or was killed).
int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                std::string* output = nullptr);

}  // namespace kurlo::test
