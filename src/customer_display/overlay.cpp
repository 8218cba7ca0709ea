#include "customer_display/identify.hpp"
#include "customer_display/messages.hpp"

namespace kurlo::display {

std::string overlay_label(std::size_t index) { return "identify-" + std::to_string(index); }

std::pair<double, double> overlay_position(const MonitorInfo& m) {
  return {(static_cast<double>(m.width) - kOverlayWidth) * 0.5 + static_cast<double>(m.x),
          (static_cast<double>(m.height) - kOverlayHeight) * 0.5 + static_cast<double>(m.y)};
}

shell::WindowSpec overlay_spec(std::size_t index, const MonitorInfo& monitor) {
  shell::WindowSpec spec;
  spec.label = overlay_label(index);
  spec.title = std::string(msg::kIdentifyTitle);
  spec.url = "identificar.html";
  spec.external = false;
  spec.init_scripts = {"window.__KURLO_MONITOR_NUMBER__ = " + std::to_string(index + 1) + ";"};
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.resizable = false;
  spec.focused = false;
  spec.width = kOverlayWidth;
  spec.height = kOverlayHeight;
  spec.position = overlay_position(monitor);
  // A keep-above window still goes under a focused full-screen customer window on some window
  // managers; a popup stays on top of it.
  spec.popup = true;
  return spec;
}

}  // namespace kurlo::display
