// How much one page call may carry in and its answer carry out. The shell checks a call against
// these at its barrier before anything is parsed, and an answer before it is built; the web-process
// extension refuses the same calls before they cross to the shell. Header-only: the extension
// shares it.
#pragma once

#include <cstddef>
#include <format>
#include <span>
#include <string>
#include <string_view>

namespace kurlo::shell::limits {

// No command name comes near it; refusal texts quote the name.
inline constexpr std::size_t kCommandNameBytes = 256;
// The JSON text of a call's arguments, or its raw bytes body. Parsing is the one cost of a call that
// grows with its size before any command looks at it, and it runs on the main thread.
inline constexpr std::size_t kArgumentBytes = 1u << 20;
// Values in a call's parsed arguments. Each one is a node of the parsed form, so this, not the text
// size, bounds what parsing a large argument costs.
inline constexpr std::size_t kArgumentValues = 1u << 20;
// The JSON text of an answer.
inline constexpr std::size_t kAnswerBytes = 8u << 20;

// A command whose largest legitimate call or answer the defaults would refuse.
struct CommandLimit {
  std::string_view command;
  std::size_t argument_bytes = kArgumentBytes;
  std::size_t answer_bytes = kAnswerBytes;
};

// The largest image the image commands hold.
inline constexpr std::size_t kMaxImagePixels = 4096u * 4096u;

// The framework's own commands; the application adds rows for its commands when it builds the
// application.
inline constexpr CommandLimit kBuiltinLimits[] = {
    // A page's data for the other windows, such as a sale for the customer's screen.
    {"builtin:event|emit", 4u << 20, kAnswerBytes},
    {"builtin:event|emit_to", 4u << 20, kAnswerBytes},
    // The encoded image as a raw body, as large as the decoder accepts.
    {"builtin:image|from_bytes", 32u << 20, kAnswerBytes},
    // Pixels as numbers: up to 512 x 512 RGBA; larger images come encoded.
    {"builtin:image|new", 4u << 20, kAnswerBytes},
    // Every value of the largest image's pixels: up to three digits and a comma each, in brackets.
    {"builtin:image|rgba", kArgumentBytes, kMaxImagePixels * 4 * 4 + 1},
};

// The limits of `command`: its row in `rows`, else the framework's, else the defaults.
constexpr CommandLimit limits_for(std::string_view command, std::span<const CommandLimit> rows) {
  for (const auto& row : rows)
    if (row.command == command) return row;
  for (const auto& row : kBuiltinLimits)
    if (row.command == command) return row;
  return CommandLimit{command};
}

inline std::string command_name_too_long() {
  return std::format("command name limit reached: a command name is longer than {} bytes", kCommandNameBytes);
}
inline std::string arguments_too_large(std::string_view command, std::size_t limit) {
  return std::format("argument size limit reached: the arguments of command `{}` are larger than {} bytes",
                     command, limit);
}
inline std::string too_many_argument_values(std::string_view command) {
  return std::format("argument value limit reached: the arguments of command `{}` hold more than {} values",
                     command, kArgumentValues);
}
// Large answers (sent in parts) a view holds at once, the one in flight included: each keeps what
// its writer reads until the page has taken it.
inline constexpr std::size_t kPartedAnswersPerView = 4;

inline std::string parted_answers_waiting(std::string_view command, std::size_t limit) {
  return std::format(
      "answer queue limit reached: the answer of command `{}` would wait behind {} large answers this page "
      "has not taken yet",
      command, limit);
}
inline std::string answer_too_large(std::string_view command, std::size_t limit) {
  return std::format("answer size limit reached: the answer of command `{}` is larger than {} bytes", command,
                     limit);
}

}  // namespace kurlo::shell::limits
