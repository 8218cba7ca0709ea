/*
 * Lets the updater's settings be taken from an App, through its context.
 */
#include "shell/app.hpp"
#include "shell/updater/updater.hpp"

namespace kurlo::shell::updater {

Settings settings_from(const App& app) { return settings_from(app.context()); }

}  // namespace kurlo::shell::updater
