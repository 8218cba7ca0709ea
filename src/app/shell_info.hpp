// What the shell tells pages about itself.
#pragma once

#include "common/record.hpp"
#include "shell/context.hpp"

namespace kurlo::app {

// The desktop bridge's platform token; the embedded pages report the same text.
inline constexpr const char* kPlatformToken = "kurlo-desktop";

Json system_info(const shell::SemVer& version);
Json shell_capabilities();

}  // namespace kurlo::app
