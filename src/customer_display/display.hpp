// The customer display: configuration, monitors, role windows and identification overlays, and
// the bodies of the four display commands.
#pragma once

#include <vector>

#include "common/record.hpp"
#include "customer_display/identify.hpp"
#include "customer_display/monitors.hpp"
#include "customer_display/outputs.hpp"
#include "customer_display/role_windows.hpp"
#include "shell/app.hpp"

namespace kurlo::display {

// Each answers the JSON value the page receives, or the error text. Run off the main thread.
Result<Json> list_monitors_body(const shell::App& app);
Result<Json> identify_monitors_body(const shell::App& app);
Result<Json> set_customer_display_body(const shell::App& app, bool enabled);
Result<Json> set_display_outputs_body(const shell::App& app, const std::vector<Output>& outputs);

}  // namespace kurlo::display
