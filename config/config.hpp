// The compiled configuration of the shell.
#pragma once

#include <cstdint>
#include <span>

#include "shell/context.hpp"

namespace kurlo::config {

inline constexpr const char* kLocalOriginRoot = "kurlo://pos.localhost/";

shell::Config app_config();
shell::PackageInfo package_info();
// 32 x 32 RGBA, rows from the top.
std::span<const std::uint8_t> default_icon();
// Generated from the web front end's build output.
shell::AssetTable asset_table();
// The application context: configuration, permission check and assets.
shell::Context build_context(shell::AssetTable assets);

}  // namespace kurlo::config
