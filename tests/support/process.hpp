// Child processes that tests start and always stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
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

// Runs a command to its end; returns its exit status (-1 when it could not run or was killed).
int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                std::string* output = nullptr);

}  // namespace kurlo::test
