// GLib's and GTK's own warnings, which a page can provoke (a menu bar wider than any window), go
// to standard error through the same per-kind limit as the shell's lines.
#pragma once

namespace kurlo::shell {

// Installs the writer for the process; later calls change nothing.
void route_glib_log();

}  // namespace kurlo::shell
