#include "customer_display/identify.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/diagnostics.hpp"
#include "customer_display/display.hpp"
#include "customer_display/identify_gate.hpp"
#include "customer_display/messages.hpp"

namespace kurlo::display {

namespace {

void close_labelled(const shell::App& app, const std::string& label) {
  if (auto w = app.window(label)) (void)w->close();
}

void close_overlays(const shell::App& app, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) close_labelled(app, overlay_label(i));
}

IdentifyGate::Shown show_numbers(const shell::App& app) {
  auto main = app.window("main");
  if (!main) return {fail(std::string(msg::kMainWindowNotOpen)), false};
  const auto snapshot = monitor_snapshot(*main);
  const auto n = snapshot.monitors.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The close is not awaited, but it runs on the main loop ahead of the build; should the old
    // overlay still hold the label, the build is refused and that monitor shows no number.
    close_labelled(app, overlay_label(i));
    auto built = app.build_window(overlay_spec(i, snapshot.monitors[i]));
    if (!built) diag::line(msg::kIdentifyFailedLine, msg::identify_failed(i + 1, built.error()));
  }
  try {
    std::thread(close_identify_windows, app, n).detach();
  } catch (const std::system_error&) {
    // Without a closer nothing would take the numbers off the screens.
    close_overlays(app, n);
    return {fail(std::string(msg::kIdentifyNotScheduled)), false};
  }
  return {Json(nullptr), true};
}

}  // namespace

void close_identify_windows(shell::App app, std::size_t count) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  close_overlays(app, count);
  // The close requests are queued ahead of any build a later call asks for.
  identify_gate().finish();
}

Result<Json> identify_monitors_body(const shell::App& app) {
  return identify_gate().enter([&] { return show_numbers(app); });
}

}  // namespace kurlo::display
