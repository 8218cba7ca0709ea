// The update work bound to the running application.
#include <thread>

#include "shell/app.hpp"
#include "updater/updater.hpp"

namespace kurlo::updater {

namespace {

// Each lambda holds its own copy of the App, so the environment stays usable after the caller's
// App is gone.
UpdateEnv env_for(const shell::App& app) {
  UpdateEnv env{app.state<UpdateState>(), shell::updater::settings_from(app), update_endpoint()};
  env.emit = [app] { emit_update_status(app); };
  env.reload_main = [app] {
    // A missing main window is skipped, and the script's result is ignored.
    if (auto main = app.window("main")) (void)main->eval("window.location.reload()");
  };
  env.restart = [app] { app.restart(); };
  return env;
}

}  // namespace

void emit_update_status(const shell::App& app) {
  UpdateStatus status = status_snapshot(app.state<UpdateState>());
  (void)app.emit("shell:update-status", status.to_json());
}

CheckResult check_endpoint(const shell::App& app, const std::string& endpoint) {
  return check_endpoint(shell::updater::settings_from(app), endpoint);
}

void check_and_download(const shell::App& app, bool force) { check_and_download(env_for(app), force); }

// The App is taken by value and the check lambda refers to it, which holds because the loop never
// returns; every run is a forced check.
void update_check_loop(shell::App app) {
  run_update_loop(
      app.state<UpdateState>(), [&app] { check_and_download(app, true); },
      [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); });
}

// These forms only build the environment from the running App and forward to the UpdateEnv
// versions.
Result<Json> check_for_update_body(const shell::App& app) { return check_for_update_body(env_for(app)); }
Result<Json> install_update_body(const shell::App& app) { return install_update_body(env_for(app)); }
Result<Json> apply_update_body(const shell::App& app) { return apply_update_body(env_for(app)); }

}  // namespace kurlo::updater
