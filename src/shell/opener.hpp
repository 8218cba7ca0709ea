// The shell-integration plugin: opening addresses with the desktop's default handler.
#pragma once

#include <optional>
#include <regex>
#include <string>

#include "common/record.hpp"

namespace kurlo::shell {

// Starts the desktop's default handler for the address; the error is the system's description.
Status open_default(const std::string& url);

// The rule that addresses must match to be opened, from the plugin settings ("shell": {"open": ...}):
// true selects the default rule (mailto:, tel:, http and https addresses), a text is a rule of its
// own, anything else turns opening off.
std::optional<std::regex> open_rule(const Json& plugins);

// Longer addresses are refused: the rule's matcher recurses once per character.
inline constexpr std::size_t kMaxOpenUrlLength = 8192;
bool rule_accepts(const std::regex& rule, std::string_view url);

}  // namespace kurlo::shell
