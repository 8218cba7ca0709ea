// The one entry through which pages reach the shell's commands.
#pragma once

#include <optional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/call_limits.hpp"

namespace kurlo::app {

// The shell's commands whose largest legitimate call the framework's default limits would refuse.
inline constexpr shell::limits::CommandLimit kCallLimits[] = {
    // A 20 MiB PDF as base64 with room for line breaks and the request's other fields; a text a little
    // over the document limit still gets the document's own refusal.
    {"print_document", 32u << 20},
    // Raster images as numbers: a receipt printer's full width (576 dots) for some thousands of rows.
    {"print_raw", 4u << 20},
    {"print_thermal", 4u << 20},
};

// Sync: answered on the main thread. Device: waits on a printer, the gate or the print system, on one
// of the threads for devices: each call after the calls to the same device (a printer's address or
// queue, a serial port, a relay) that came before it, whatever their page, while calls to other
// devices go on beside it; documents are drawn one at a time, and printer listings go one at a time
// behind no device. The arguments are read on the main thread, and an argument error is answered
// there at once. Async: on the worker pool.
enum class Arm { Sync, Device, Async };

struct CommandInfo {
  std::string_view name;
  Arm arm;
};

// The command that the name selects: exact, case-sensitive, whole-name match.
std::optional<CommandInfo> match_command(std::string_view name);

// Answers the call (sync) or hands it to its task (device, async) and answers true; false for a name
// that is not a command, leaving the answer to the framework.
bool invoke_handler(shell::Call& call);

}  // namespace kurlo::app
