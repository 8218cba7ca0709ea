// The permission tables resolved at build time from config/permissions and config/capabilities.
#pragma once

#include "shell/permissions.hpp"

namespace kurlo::config {

const shell::PermissionState& permission_state();

}  // namespace kurlo::config
