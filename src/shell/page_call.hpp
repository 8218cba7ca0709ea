// What every page call goes through between the bridge and a command body: its arguments are read
// with a bounded nesting depth, and an exception that escapes a body rejects that call instead of
// ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace kurlo::shell {

class AppInner;

// Page data deeper than this never reaches a command, so no walk of it can exhaust a stack.
inline constexpr std::size_t kMaxArgumentDepth = 64;

// The rejection of a call whose body failed unexpectedly.
std::string command_failed(std::string_view command);
// The argument error of a call whose arguments are nested too deeply (`key` may be empty).
std::string arguments_too_deep(std::string_view command, std::string_view key);

// Parses a call's JSON arguments; refuses nesting deeper than kMaxArgumentDepth without recursing.
// Text that is not JSON reads as no arguments (an empty object).
Result<Json> parse_arguments(std::string_view command, std::string_view json_text);

// Reports an exception that escaped the body of `command` (one line on standard error) and answers
// the call's rejection text.
std::string report_failure(std::string_view command, std::exception_ptr error);

// Runs a command body; an exception that escapes it rejects the call.
template <class F>
void guard_call(std::string_view command, const Resolver& resolver, F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    resolver.reject(report_failure(command, std::current_exception()));
  }
}

// Hands an admitted call to its command: the framework's built-ins, or else the application's
// handler; answers "Command {} not found" for a name that neither serves.
void dispatch_call(AppInner& app, std::string command, std::string window_label, std::string frame_url,
                   bool is_bytes, std::string_view json_text, std::vector<std::uint8_t> bytes,
                   Resolver resolver);

}  // namespace kurlo::shell
