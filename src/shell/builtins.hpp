// The framework's own commands ("builtin:<group>|<command>"), answered before the application's
// invoke handler sees a call.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "shell/app.hpp"

namespace kurlo::shell {

class AppInner;

// Answers the call; runs on the main thread.
using BuiltinCommand = std::function<void(AppInner& app, Call& call)>;

// Every built-in command by its full name.
const std::map<std::string, BuiltinCommand, std::less<>>& builtin_commands();

inline constexpr std::string_view kBuiltinPrefix = "builtin:";

// Removes what earlier processes that were killed left of what pages created (tray icon files);
// called on the main thread before the event loop starts.
void prepare_builtins(AppInner& app);

// Releases what pages created (tray icons leave the tray, their icon files go); called on the main
// thread when the event loop has ended.
void release_builtin_resources(AppInner& app);

}  // namespace kurlo::shell
