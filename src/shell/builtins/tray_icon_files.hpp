// Tray icon files. Indicators take icons as files, so each tray icon's picture is a PNG file that
// the shell writes into the tray's folder, which may be any folder a page named. Every such file
// is listed before it is made, in a list of this process's own in the shell's data folder, beside
// a lock file that the process holds while it lives; a later start removes the files of every list
// whose process ended without removing them (killed, or the machine lost power), and nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

// Writes `png` as a new file in `dir` (never over an existing one); answers its path. The error
// names the reason.
Result<std::string> write_tray_icon_file(AppInner& app, const std::string& dir,
                                         std::span<const std::uint8_t> png);

// Removes a file written above.
void remove_tray_icon_file(AppInner& app, const std::string& path);

// Removes the icon files that ended processes left, with their lists; called at start-up.
void remove_stale_tray_icon_files(AppInner& app);

}  // namespace kurlo::shell::builtins
