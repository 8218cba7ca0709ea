// Whether a terminal device is somebody's terminal rather than a serial port: a virtual console, or
// the controlling terminal of a running process (a person may be typing at it). Bytes from a page
// must never reach either.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/record.hpp"

namespace kurlo::printer {

enum class TerminalUse {
  kFree,         // a serial port, or a pseudo-terminal that no process has as its terminal
  kConsole,      // /dev/tty, /dev/console or a virtual console /dev/ttyN
  kControlling,  // the controlling terminal of a process
};

// Judged by the device number. Fails with the system's description when the processes under
// `proc_root` cannot be listed, since the device could then be anybody's terminal.
Result<TerminalUse> terminal_use(dev_t device, const std::filesystem::path& proc_root = "/proc");

}  // namespace kurlo::printer
