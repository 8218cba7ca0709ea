// How much one page call may carry in and its answer carry out. The shell checks a call against
// these at its barrier before anything is parsed, and an answer before it is built; the web-process
// extension refuses the same calls before they cross to the shell. Header-only: the extension
// shares it.
#pragma once

#include <atomic>
#include <cstddef>
#include <format>
#include <optional>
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

// Calls a page has in flight (sent, and not answered yet) and the bytes their arguments take. The
// web-process extension counts each page's calls before they cross: while the shell's main thread is
// busy (a large call being read), calls wait in the engine's queue of messages to the shell with
// their arguments, and only this count keeps that queue small. The shell counts each window's calls
// again, from the moment one arrives until its reply is sent, so that a page whose documents come to
// run in a new web process (one that ended, replaced), with a count of its own, is held to the same
// limits, and a window closed and built again (a customer screen) with its calls still waiting counts
// them with its new page's. Sized for the largest legitimate use: one call of the largest size (32 MiB: a document to
// print, an encoded image) while the page goes on making calls of every other size beside it (16 MiB
// more); no page of a point of sale waits for a thousand answers.
inline constexpr std::size_t kCallsInFlight = 1024;
inline constexpr std::size_t kCallBytesInFlight = 48u << 20;

// What a call's arguments take in the shell until it is answered: a raw body its bytes; JSON its
// text, and what the shell reads from the text, which may wait as long (an asynchronous command's
// arguments wait for a worker): a node of 16 bytes for each value, and an object of about 32 for
// each text, member name, list and object. Counted from the text in one pass, before anything
// reads it, the same in the web process and in the shell; exact for JSON as the engine writes it
// (no white space), and more where there is white space after an opening bracket.
constexpr std::size_t argument_weight(std::string_view json) {
  constexpr auto npos = std::string_view::npos;
  std::size_t values = 1;
  std::size_t objects = 0;
  // The next quote and backslash, each searched for again only once passed: a long text, or one of
  // many escapes, costs one pass.
  std::size_t quote = json.find('"');
  std::size_t escape = json.find('\\');
  for (std::size_t i = 0; i < json.size(); ++i) {
    switch (json[i]) {
      case '"':
        ++objects;
        // To the closing quote, over escaped characters.
        for (;;) {
          if (quote <= i) quote = json.find('"', i + 1);
          if (escape <= i) escape = json.find('\\', i + 1);
          if (quote == npos) {
            i = json.size();
            break;
          }
          if (escape > quote) {
            i = quote;
            break;
          }
          i = escape + 1;
        }
        break;
      case ',':
        ++values;
        break;
      case '[':
      case '{':
        ++objects;
        if (i + 1 < json.size() && json[i + 1] != ']' && json[i + 1] != '}') ++values;
        break;
      default:
        break;
    }
  }
  return json.size() + 16 * values + 32 * objects;
}

inline std::string calls_in_flight_reached() {
  return std::format("call limit reached: this page already has {} calls waiting for an answer", kCallsInFlight);
}
inline std::string call_bytes_in_flight_reached(std::string_view command, std::size_t weight, std::size_t left) {
  return std::format(
      "call memory limit reached: the arguments of command `{}` take {} bytes but only {} of the {} bytes for "
      "this page's calls waiting for an answer are left",
      command, weight, left, kCallBytesInFlight);
}

// One page's calls in flight. Room is taken from one thread at a time and may be given back from any.
class InFlight {
 public:
  // Takes room for a call of `command` whose arguments take `size` bytes (argument_weight, or a raw
  // body's length); answers the refusal text instead when there is none.
  std::optional<std::string> take(std::string_view command, std::size_t size) {
    if (calls_.load() >= kCallsInFlight) return calls_in_flight_reached();
    // A room given back meanwhile only leaves more than this reads.
    const std::size_t left = kCallBytesInFlight - bytes_.load();
    if (size > left) return call_bytes_in_flight_reached(command, size, left);
    calls_.fetch_add(1);
    bytes_.fetch_add(size);
    return std::nullopt;
  }
  void give_back(std::size_t size) {
    bytes_.fetch_sub(size);
    calls_.fetch_sub(1);
  }
  std::size_t calls() const { return calls_.load(); }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::size_t> calls_{0};
  std::atomic<std::size_t> bytes_{0};
};

inline std::string answer_too_large(std::string_view command, std::size_t limit) {
  return std::format("answer size limit reached: the answer of command `{}` is larger than {} bytes", command,
                     limit);
}

}  // namespace kurlo::shell::limits
