// Tray icon files. Indicators take icons as files, so each tray icon's picture is a PNG file that
// the shell writes into the tray's folder, which may be any folder a page named. The files are
// transient (the tray host reads each one once, and the next picture replaces it), so none is ever
// flushed to disk. Their names carry a token of this process's own, and every folder that holds
// one is first listed, in a list of this process's own in the shell's data folder, beside a lock
// file that the process holds while it lives. A later start removes, from the folders of every
// list whose process ended without removing its files (killed, or the machine lost power), the
// files named with that process's token, and nothing else.
//
// The list changes only when a folder joins or leaves it: a folder joins (one entry appended)
// before the first file is made in it, so that a file made at any moment is found after a kill;
// folders whose files are all gone leave it in one rewrite, made on the main loop at most four
// times a second. A page that shows a thousand pictures in one folder writes no list at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

// Writes `png` as a new file in `dir` (never over an existing one); answers its path. The error
// names the reason.
Result<std::string> write_tray_icon_file(AppInner& app, const std::string& dir,
                                         std::span<const std::uint8_t> png);

// Moves a file written above into `dir`, under a new name, where both folders lie on one file system:
// only the folders' entries change. Answers the new path, or nothing where the file would have to be
// written anew (another file system, or a file system without links); the error names the reason.
Result<std::optional<std::string>> move_tray_icon_file(AppInner& app, const std::string& path,
                                                       const std::string& dir);

// Removes a file written above.
void remove_tray_icon_file(AppInner& app, const std::string& path);

// Removes what this process wrote: icon files that are left, its list and its lock; called when the
// event loop has ended, so that a shell that ends leaves nothing for the next start to find.
void remove_own_tray_icon_files(AppInner& app);

// Removes the icon files that ended processes left, with their lists; called at start-up.
void remove_stale_tray_icon_files(AppInner& app);

}  // namespace kurlo::shell::builtins
