#include "shell/builtins.hpp"

namespace kurlo::shell {

const std::map<std::string, BuiltinCommand, std::less<>>& builtin_commands() {
  static const std::map<std::string, BuiltinCommand, std::less<>> commands;
  return commands;
}

}  // namespace kurlo::shell
