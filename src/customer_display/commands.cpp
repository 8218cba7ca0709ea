/*
 * Bodies of three display commands: listing reads a fresh monitor snapshot through window "main",
 * while the two setters replace the configuration and run a display pass before answering null.
 */
#include "customer_display/display.hpp"
#include "customer_display/messages.hpp"

namespace kurlo::display {

Result<Json> list_monitors_body(const shell::App& app) {
  auto main = app.window("main");
  if (!main) return fail(std::string(msg::kMainWindowNotOpen));
  Json list = Json::array();
  for (const auto& entry : monitor_entries(monitor_snapshot(*main))) list.push_back(to_json(entry));
  return list;
}

Result<Json> set_customer_display_body(const shell::App& app, bool enabled) {
  std::vector<Output> outputs;
  // Enabled means one customer output on any free monitor; disabled stores an empty list, which
  // leaves neither role a monitor.
  if (enabled) outputs.push_back({Role::customer, std::nullopt});
  display_outputs().replace(std::move(outputs));
  apply_displays(app);
  return Json(nullptr);
}

Result<Json> set_display_outputs_body(const shell::App& app, const std::vector<Output>& outputs) {
  // A rejected list leaves the stored configuration as it was.
  if (auto valid = validate_outputs(outputs); !valid) return fail(valid.error());
  display_outputs().replace(outputs);
  apply_displays(app);
  return Json(nullptr);
}

}  // namespace kurlo::display
