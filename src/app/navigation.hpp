// Leaving the shell: opening a link outside it, and unpairing the terminal.
#pragma once

#include <functional>
#include <string>

#include "common/record.hpp"
#include "shell/app.hpp"

namespace kurlo::app {

// Starts the desktop's handler for an address; the error is the system's description.
using Opener = std::function<Status(const std::string& url)>;

// Opens an https address with the desktop's default handler.
Result<Json> open_external_body(const shell::App& app, const std::string& url);
// The same with the opener given, so the accept/refuse rules run without launching anything.
Result<Json> open_external_with(const std::string& url, const Opener& open);

// Closes both role windows and sends window "main" back to the pairing page with "#olvidar".
Result<Json> forget_tenant_body(const shell::App& app);

}  // namespace kurlo::app
