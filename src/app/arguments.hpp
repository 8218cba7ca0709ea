// Reading a command's page arguments from the call, with the texts the pages receive.
#pragma once

#include <format>
#include <string>
#include <string_view>
#include <variant>

#include "common/record.hpp"
#include "shell/app.hpp"

namespace kurlo::app {

inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return std::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Reads the argument `key` of the call as a T.
template <class T>
Result<T> page_arg(const shell::Call& call, std::string_view key) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.payload)) {
    return fail(invalid_args(
        key, call.command,
        std::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  const Json& payload = std::get<Json>(call.payload);
  auto it = payload.is_object() ? payload.find(std::string(key)) : payload.end();
  if (!payload.is_object() || it == payload.end())
    return fail(invalid_args(key, call.command,
                             std::format("command {} missing required key {}", call.command, key)));
  T value{};
  if (auto read = read_value(*it, value); !read) return fail(invalid_args(key, call.command, read.error()));
  return value;
}

}  // namespace kurlo::app
