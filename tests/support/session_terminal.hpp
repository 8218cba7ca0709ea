// A pseudo-terminal that is the controlling terminal of a running session, as a terminal window's
// terminal is its shell's: a child started in a new session takes the terminal as its controlling
// terminal and its standard streams, then sleeps until it is stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kurlo::test {

class SessionTerminal {
 public:
  SessionTerminal();
  ~SessionTerminal();
  SessionTerminal(const SessionTerminal&) = delete;
  SessionTerminal& operator=(const SessionTerminal&) = delete;

  // The terminal's device, /dev/pts/N.
  const std::string& path() const { return path_; }
  // A descriptor of the terminal that this process holds (opened without taking the terminal).
  int descriptor() const { return slave_fd_; }
  pid_t session_leader() const { return pid_; }

  // Every line setting of the terminal (termios2), to compare before and after.
  std::vector<std::uint8_t> settings() const;
  // What programs wrote to the terminal before this call, read on its master side: a mark that this
  // object writes to the terminal now comes out after it.
  std::vector<std::uint8_t> output();

  // Stops the session: the terminal is then nobody's controlling terminal, and stays open here.
  void end_session();

 private:
  void release();

  std::string path_;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kurlo::test
