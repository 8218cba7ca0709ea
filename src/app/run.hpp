// Process start-up: assembling the application and running its event loop.
#pragma once

#include "shell/app.hpp"

namespace kurlo::app {

// Runs the shell; answers the process exit code.
int run();
// The setup hook: starts the display watchdog, registers the update state, starts the update loop.
void setup_app(const shell::App& app);

}  // namespace kurlo::app
