#include "shell/page_call.hpp"

#include <cstdio>
#include <format>

#include "common/diagnostics.hpp"
#include "common/json_parse.hpp"
#include "shell/app_inner.hpp"
#include "shell/builtins.hpp"

namespace kurlo::shell {
namespace {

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

void receive_call(AppInner& app, const IncomingCall& call, Resolver resolver) {
  const std::size_t size = call.is_bytes ? call.bytes.size() : call.json_text.size();
  if (auto fits = check_call_size(call.command, size, app.call_limits); !fits) {
    resolver.reject(std::move(fits.error()));
    return;
  }
  CallOrigin origin{std::string(call.window_label), std::string(call.frame_url), call.local};
  if (!admitted(app, call.command, origin)) {
    resolver.reject(std::format("Command {} not allowed by ACL", call.command));
    return;
  }
  dispatch_call(app, std::string(call.command), std::move(origin.window_label), std::move(origin.frame_url),
                call.is_bytes, call.json_text, call.bytes, std::move(resolver));
}

void dispatch_call(AppInner& app, std::string command, std::string window_label, std::string frame_url,
                   bool is_bytes, std::string_view json_text, std::span<const std::uint8_t> bytes,
                   Resolver resolver) {
  guard_call(command, resolver, [&] {
    std::variant<Json, std::vector<std::uint8_t>> payload;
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
    Call call{command, std::move(payload), app.handle(), std::move(window_label), std::move(frame_url),
              resolver};
    bool handled = false;
    if (std::string_view(command).starts_with(kBuiltinPrefix)) {
      const auto& builtins = builtin_commands();
      if (auto it = builtins.find(command); it != builtins.end()) {
        it->second(app, call);
        handled = true;
      }
    } else {
      handled = app.handler && app.handler(call);
    }
    if (!handled) resolver.reject(std::format("Command {} not found", command));
  });
}

}  // namespace kurlo::shell
