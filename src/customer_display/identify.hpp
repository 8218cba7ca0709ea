// Identification overlays: each monitor shows its number for three seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "customer_display/monitors.hpp"
#include "shell/app.hpp"

namespace kurlo::display {

inline constexpr double kOverlayWidth = 360;
inline constexpr double kOverlayHeight = 240;
// How long the numbers stay up once their pages have loaded, and the longest wait for that load.
inline constexpr std::chrono::seconds kOverlayShown{3};
inline constexpr std::chrono::seconds kOverlayLoadWait{10};

// "identify-{index}", zero-based.
std::string overlay_label(std::size_t index);

// Top-left corner that centres the overlay on the monitor, in logical units; neither rounded nor
// clamped, so a narrow monitor gives an overlay that overhangs its edges.
std::pair<double, double> overlay_position(const MonitorInfo& monitor);

shell::WindowSpec overlay_spec(std::size_t index, const MonitorInfo& monitor);

// The closer of one identification: closes the overlays identify-0 .. identify-(count-1) three
// seconds after their pages have loaded (ten seconds at most for that), then lets the next
// identify_monitors call start a new identification.
void close_identify_windows(shell::App app, std::size_t count);

}  // namespace kurlo::display
