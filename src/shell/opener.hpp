// The shell-integration plugin: opening addresses with the desktop's default handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "common/record.hpp"
#include "shell/app.hpp"

namespace kurlo::shell {

// The rule that addresses must match to be opened, from the plugin settings ("shell": {"open": ...}):
// true selects the default rule (mailto:, tel:, http and https addresses), a text is a rule of its
// own, anything else turns opening off.
std::optional<std::regex> open_rule(const Json& plugins);

// Longer addresses are refused: the rule's matcher recurses once per character.
inline constexpr std::size_t kMaxOpenUrlLength = 8192;
bool rule_accepts(const std::regex& rule, std::string_view url);

// Several mail programs attach the local file that a mail link's `attach` or `attachment` parameter
// names; such a link never reaches the handler, whatever the rule says. Success, or the text.
Status check_address(std::string_view url);

// Each handler start is a program started on the desktop (on a real one, a browser or mail client).
// Every path that opens addresses (the open command, open_external, links that open a new window)
// shares one budget per application: at most kMaxHandlerStarts in any kHandlerStartSpan.
inline constexpr std::size_t kMaxHandlerStarts = 5;
inline constexpr std::chrono::seconds kHandlerStartSpan{10};

class HandlerStarts {
 public:
  // Takes one start, or answers the limit's text when the span already holds the most.
  Status take(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

// The application's budget, made on first use.
HandlerStarts& handler_starts(const App& app);

// Starts the desktop's default handler for the address; the error is the system's description.
Status launch_default(const std::string& url);

// check_address, one start of the application's budget, then launch_default.
Status open_default(const App& app, const std::string& url);

}  // namespace kurlo::shell
