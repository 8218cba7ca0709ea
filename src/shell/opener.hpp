// The shell-integration plugin: opening addresses with the desktop's default handler.
#pragma once

#include <string>

#include "common/record.hpp"

namespace kurlo::shell {

// Starts the desktop's default handler for the address; the error is the system's description.
Status open_default(const std::string& url);

}  // namespace kurlo::shell
