// The one entry through which pages reach the shell's commands.
#pragma once

#include <optional>
#include <string_view>

#include "shell/app.hpp"

namespace kurlo::app {

enum class Arm { Sync, Async };

struct CommandInfo {
  std::string_view name;
  Arm arm;
};

// The command that the name selects: exact, case-sensitive, whole-name match.
std::optional<CommandInfo> match_command(std::string_view name);

// Answers the call (sync) or hands it to its task (async) and answers true; false for a name that
// is not a command, leaving the answer to the framework.
bool invoke_handler(shell::Call& call);

}  // namespace kurlo::app
