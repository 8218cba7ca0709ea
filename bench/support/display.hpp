// A private X server for the benchmarks that open windows, where no display is set.
#pragma once

namespace kurlo::bench {

// Starts Xvfb and points DISPLAY at it, unless DISPLAY is set already.
void ensure_display();

// Stops the X server that ensure_display started, if it started one.
void stop_display();

}  // namespace kurlo::bench
