#include "shell/page_call.hpp"

#include <cstdio>
#include <format>
#include <variant>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/json_parse.hpp"
#include "shell/app_inner.hpp"
#include "shell/builtins.hpp"
#include "shell/main_loop.hpp"
#include "shell/runtime.hpp"

namespace kurlo::shell {

// A call that waits in its window's queue (AppInner::waiting_calls), with its own copy of what the
// message carried.
struct WaitingCall {
  explicit WaitingCall(Resolver r) : resolver(std::move(r)) {}
  std::string command;
  std::string window_label;
  std::string frame_url;
  bool is_bytes = false;
  // Read on a worker while `reading`; let go of there.
  std::string json_text;
  std::vector<std::uint8_t> bytes;
  Resolver resolver;
  bool reading = false;
  // What the worker read; set on the main thread.
  std::optional<Result<Json>> read;
};

namespace {

using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// Reads large arguments, and lets go of them after their command, off the main loop. Workers of its
// own: the shared pool's may all be waiting on the network.
Runtime& readers() {
  // Never destroyed, like the other runtimes: a read may still run while the process exits.
  static Runtime* runtime = new Runtime(2);
  return *runtime;
}

bool admitted(const AppInner& app, std::string_view command, const CallOrigin& origin) {
  if (app.context.access) return app.context.access(command, origin);
  return origin.local && origin.window_label == "main";
}

}  // namespace

std::string command_failed(std::string_view command) {
  return std::format("Command {} failed with an internal error", command);
}

std::string arguments_too_deep(std::string_view command, std::string_view key) {
  if (key.empty())
    return std::format("invalid args for command `{}`: nested deeper than {} levels", command,
                       kMaxArgumentDepth);
  return std::format("invalid args `{}` for command `{}`: nested deeper than {} levels", key, command,
                     kMaxArgumentDepth);
}

limits::CommandLimit call_limits(const AppInner& app, std::string_view command) {
  return limits::limits_for(command, app.call_limits);
}

Status check_call_size(std::string_view command, std::size_t size,
                       std::span<const limits::CommandLimit> rows) {
  if (command.size() > limits::kCommandNameBytes) return fail(limits::command_name_too_long());
  const auto limit = limits::limits_for(command, rows).argument_bytes;
  if (size > limit) return fail(limits::arguments_too_large(command, limit));
  return {};
}

Result<Json> parse_arguments(std::string_view command, std::string_view json_text) {
  auto parsed = parse_json_bounded(json_text, JsonBounds{kMaxArgumentDepth, limits::kArgumentValues});
  switch (parsed.stop) {
    case JsonParse::Stop::kNone:
      return std::move(parsed.value);
    case JsonParse::Stop::kTooDeep:
      return fail(arguments_too_deep(command, parsed.top_key));
    case JsonParse::Stop::kTooManyValues:
      return fail(limits::too_many_argument_values(command));
    case JsonParse::Stop::kInvalid:
      break;
  }
  // The extension sends what the engine's JSON.stringify made; anything else reads as no arguments.
  return Json::object();
}

std::string report_failure(std::string_view command, std::exception_ptr error) {
  std::string what = "error desconocido";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  diag::print("la orden %.*s terminó por un error: %s\n", static_cast<int>(command.size()), command.data(),
              what.c_str());
  return command_failed(command);
}

CallRoom& CallRoom::operator=(CallRoom&& other) noexcept {
  if (this != &other) {
    give_back();
    calls_ = std::move(other.calls_);
    size_ = other.size_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

std::optional<std::string> CallRoom::take(std::string_view command, std::size_t size) {
  if (!calls_ || held_) return std::nullopt;
  if (auto refused = calls_->take(command, size)) return refused;
  size_ = size;
  held_ = true;
  return std::nullopt;
}

void CallRoom::give_back() {
  if (std::exchange(held_, false)) calls_->give_back(size_);
}

namespace {

// Hands a call whose arguments are read to its command. Arguments of the large kind that the command
// left in the call are let go of on a worker.
void run_command(AppInner& app, std::string command, std::string window_label, std::string frame_url,
                 Payload payload, Resolver resolver, bool large) {
  Call call{std::move(command), std::move(payload), app.handle(), std::move(window_label),
            std::move(frame_url), resolver};
  bool handled = false;
  if (std::string_view(call.command).starts_with(kBuiltinPrefix)) {
    const auto& builtins = builtin_commands();
    if (auto it = builtins.find(call.command); it != builtins.end()) {
      it->second(app, call);
      handled = true;
    }
  } else {
    handled = app.handler && app.handler(call);
  }
  if (!handled) resolver.reject(std::format("Command {} not found", call.command));
  if (auto* left = std::get_if<Json>(&call.payload); large && left && left->is_structured())
    readers().spawn([json = std::move(*left)] {});
}

void dispatch_waiting(AppInner& app, WaitingCall& waiting) {
  const Resolver resolver = waiting.resolver;
  guard_call(waiting.command, resolver, [&] {
    Payload payload;
    const bool large = waiting.read.has_value();
    if (waiting.is_bytes) {
      payload = std::move(waiting.bytes);
    } else {
      auto read = large ? std::move(*waiting.read) : parse_arguments(waiting.command, waiting.json_text);
      if (!read) {
        resolver.reject(std::move(read.error()));
        return;
      }
      payload = std::move(*read);
    }
    // The name stays for guard_call's report.
    run_command(app, waiting.command, std::move(waiting.window_label), std::move(waiting.frame_url),
                std::move(payload), resolver, large);
  });
}

// Dispatches the calls at the head of the window's queue whose arguments are ready, in order. The
// label is its own copy: the calls' own go to their commands.
void dispatch_ready(AppInner& app, const std::string label) {
  for (;;) {
    auto it = app.waiting_calls.find(label);
    if (it == app.waiting_calls.end()) return;
    if (it->second.front()->reading) return;
    auto next = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) app.waiting_calls.erase(it);
    dispatch_waiting(app, *next);
  }
}

void read_away(AppInner& app, std::shared_ptr<WaitingCall> waiting) {
  waiting->reading = true;
  readers().spawn([waiting, app = app.handle()] {
    // The worker owns the text until it posts what it read.
    Result<Json> read = fail(std::string());
    try {
      read = parse_arguments(waiting->command, waiting->json_text);
    } catch (...) {
      read = fail(report_failure(waiting->command, std::current_exception()));
    }
    std::string().swap(waiting->json_text);
    post_to_main([waiting, app, read = std::move(read)]() mutable {
      waiting->read = std::move(read);
      waiting->reading = false;
      dispatch_ready(*app.inner(), waiting->window_label);
    });
  });
}

}  // namespace

void receive_call(AppInner& app, const IncomingCall& call, Resolver resolver) {
  const std::size_t size = call.is_bytes ? call.bytes.size() : call.json_text.size();
  if (auto fits = check_call_size(call.command, size, app.call_limits); !fits) {
    resolver.reject(std::move(fits.error()));
    return;
  }
  const std::size_t weight = call.is_bytes ? size : limits::argument_weight(call.json_text);
  if (call.room) {
    if (auto refused = call.room->take(call.command, weight)) {
      resolver.reject(std::move(*refused));
      return;
    }
  }
  CallOrigin origin{std::string(call.window_label), std::string(call.frame_url), call.local};
  if (!admitted(app, call.command, origin)) {
    resolver.reject(std::format("Command {} not allowed by ACL", call.command));
    return;
  }
  const bool large = !call.is_bytes && weight - size > kReadAwayWeight;
  if (!large && !app.waiting_calls.contains(origin.window_label)) {
    dispatch_call(app, std::string(call.command), std::move(origin.window_label), std::move(origin.frame_url),
                  call.is_bytes, call.json_text, call.bytes, std::move(resolver));
    return;
  }
  // The message's texts and bytes are borrowed: a call that waits keeps its own copy.
  auto waiting = std::make_shared<WaitingCall>(std::move(resolver));
  waiting->command = call.command;
  waiting->window_label = std::move(origin.window_label);
  waiting->frame_url = std::move(origin.frame_url);
  waiting->is_bytes = call.is_bytes;
  if (call.is_bytes) {
    waiting->bytes.assign(call.bytes.begin(), call.bytes.end());
  } else {
    waiting->json_text = call.json_text.empty() ? "{}" : call.json_text;
  }
  app.waiting_calls[waiting->window_label].push_back(waiting);
  if (large) read_away(app, std::move(waiting));
}

void dispatch_call(AppInner& app, std::string command, std::string window_label, std::string frame_url,
                   bool is_bytes, std::string_view json_text, std::span<const std::uint8_t> bytes,
                   Resolver resolver) {
  guard_call(command, resolver, [&] {
    Payload payload;
    if (is_bytes) {
      payload = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    } else {
      auto parsed = parse_arguments(command, json_text.empty() ? "{}" : json_text);
      if (!parsed) {
        resolver.reject(std::move(parsed.error()));
        return;
      }
      payload = std::move(*parsed);
    }
    // The name stays for guard_call's report.
    run_command(app, command, std::move(window_label), std::move(frame_url), std::move(payload), resolver, false);
  });
}

}  // namespace kurlo::shell
