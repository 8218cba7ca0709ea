// What every page call goes through between the bridge and a command body: its name and size are
// checked against the call limits before anything reads it, the permission check admits it, its
// arguments are read with bounded nesting and a bounded number of values, and an exception that
// escapes a body rejects that call instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.hpp"
#include "shell/call_limits.hpp"

namespace kurlo::shell {

class AppInner;

// Arguments that cost more than this to read, beyond their text (limits::argument_weight: about
// sixteen thousand values), are read on a worker: a page's large calls would otherwise hold the main
// loop, and every window's answers behind it, for as long as reading them takes.
inline constexpr std::size_t kReadAwayWeight = 256u << 10;

// Page data deeper than this never reaches a command, so no walk of it can exhaust a stack.
inline constexpr std::size_t kMaxArgumentDepth = 64;

// The rejection of a call whose body failed unexpectedly.
std::string command_failed(std::string_view command);
// The argument error of a call whose arguments are nested too deeply (`key` may be empty).
std::string arguments_too_deep(std::string_view command, std::string_view key);

// The limits that apply to calls of `command`.
limits::CommandLimit call_limits(const AppInner& app, std::string_view command);

// Refuses a call whose name, JSON text or raw body is larger than its limits allow; nothing of the
// call has been read or copied yet.
Status check_call_size(std::string_view command, std::size_t size,
                       std::span<const limits::CommandLimit> rows);

// Parses a call's JSON arguments in linear time; refuses nesting deeper than kMaxArgumentDepth and
// more than limits::kArgumentValues values, without recursing. Text that is not JSON reads as no
// arguments (an empty object).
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

// A call's place among its view's calls in flight: taken at the barrier, held by the reply path until
// the reply has been sent, and given back then, or when its holder goes without sending one.
class CallRoom {
 public:
  explicit CallRoom(std::shared_ptr<limits::InFlight> calls = nullptr) : calls_(std::move(calls)) {}
  CallRoom(CallRoom&& other) noexcept
      : calls_(std::move(other.calls_)), size_(other.size_), held_(std::exchange(other.held_, false)) {}
  CallRoom& operator=(CallRoom&& other) noexcept;
  CallRoom(const CallRoom&) = delete;
  CallRoom& operator=(const CallRoom&) = delete;
  ~CallRoom() { give_back(); }

  // Takes the room for a call of `command` whose arguments take `size` bytes (limits::InFlight);
  // answers the refusal text instead when the view has none left. A room without a view's count
  // takes nothing.
  std::optional<std::string> take(std::string_view command, std::size_t size);
  void give_back();

 private:
  std::shared_ptr<limits::InFlight> calls_;
  std::size_t size_ = 0;
  bool held_ = false;
};

// A call as it arrived from a page; the texts and bytes belong to the message that carried it.
struct IncomingCall {
  std::string_view command;
  std::string_view window_label;
  std::string_view frame_url;
  // The calling frame and its top document are both on the shell's own origin.
  bool local = false;
  bool is_bytes = false;
  std::string_view json_text;
  std::span<const std::uint8_t> bytes;
  // Where the reply path keeps the call's room among its view's calls in flight; none: not counted.
  CallRoom* room = nullptr;
};

// The call barrier: every page call enters here. Checks the call's size and takes its room among the
// view's calls in flight, asks the permission check, then parses and dispatches it; answers through
// `resolver` whatever happens. Arguments past kReadAwayWeight are read on a worker and dispatched
// from the main loop once read; the window's later calls wait behind them, so that each window's
// calls reach their commands in the order they came. Main thread only.
void receive_call(AppInner& app, const IncomingCall& call, Resolver resolver);

// Hands an admitted call to its command: the framework's built-ins, or else the application's
// handler; answers "Command {} not found" for a name that neither serves.
void dispatch_call(AppInner& app, std::string command, std::string window_label, std::string frame_url,
                   bool is_bytes, std::string_view json_text, std::span<const std::uint8_t> bytes,
                   Resolver resolver);

}  // namespace kurlo::shell
