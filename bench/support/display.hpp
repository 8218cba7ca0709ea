// A private X server and data folders for the benchmarks that open windows.
#pragma once

namespace kurlo::bench {

// Starts Xvfb and points DISPLAY at it, unless DISPLAY is set already.
void ensure_display();

// Stops the X server that ensure_display started, if it started one.
void stop_display();

// Points the engine's data and cache folders (XDG_DATA_HOME, XDG_CACHE_HOME) at a private folder
// with a unique name in the temporary folder, made at the first call and removed when the program
// ends.
void use_private_data_folders();

}  // namespace kurlo::bench
