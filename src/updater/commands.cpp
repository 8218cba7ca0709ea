/*
 * Bodies of the update commands, each working only through an UpdateEnv. check_for_update runs an
 * unforced check and answers the resulting status; install_update consumes the package a check
 * left Ready and restarts; apply_update checks and installs in one go without using the kept
 * package. install_update claims the Ready state under the status lock before it takes the
 * package.
 */
#include "common/diagnostics.hpp"
#include "updater/messages.hpp"
#include "updater/updater.hpp"

namespace kurlo::updater {

namespace plugin = shell::updater;

Result<Json> check_for_update_body(const UpdateEnv& env) {
  // Not forced, so within 60 seconds of the last check this answers the status unchanged.
  check_and_download(env, false);
  return status_snapshot(env.state).to_json();
}

Result<Json> install_update_body(const UpdateEnv& env) {
  UpdateState& state = env.state;
  bool was_ready = false;
  UpdateKind kind = UpdateKind::Shell;
  {
    std::lock_guard lock(state.status_lock);
    // Moving Ready to Installing under the lock lets only one caller go on to install.
    if (state.record.status.state == UpdatePhase::Ready) {
      state.record.status.state = UpdatePhase::Installing;
      kind = state.record.status.kind;
      was_ready = true;
    }
  }
  if (!was_ready) return fail(std::string(msg::kNotReady));
  env.emit();

  if (kind == UpdateKind::WebBundle) {
    // A web bundle needs no package; reloading the main page is the whole install.
    env.reload_main();
    return Json(nullptr);
  }

  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lock(state.package_lock);
    pending.swap(state.pending_update);
  }
  // The status said Ready but no package is kept, so the status becomes an error.
  if (!pending) {
    set_update_error(state, std::string(msg::kNotReady));
    env.emit();
    return fail(std::string(msg::kNotReady));
  }

  // The package file is gone once install returns.
  auto installed = plugin::install(pending->update, std::move(pending->package));
  if (installed) {
    // On success the restart does not return in the running shell; the null answer is for
    // environments whose restart does return.
    env.restart();
    return Json(nullptr);
  }
  std::string text = installed.error().to_string();
  set_update_error(state, text);
  env.emit();
  pending.reset();
  return fail(std::move(text));
}

// Bypasses try_begin_check and the kept package: it checks and installs directly, only recording
// an up-to-date result in the status.
ApplyOutcome apply_from_endpoint(const UpdateEnv& env) {
  CheckResult result = check_endpoint(env.settings, env.endpoint);
  if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
  if (std::holds_alternative<CheckNone>(result)) {
    mark_up_to_date(env.state);
    return CheckNone{};
  }
  plugin::Update update = std::move(std::get<plugin::Update>(result));
  update.timeout = kDownloadTimeout;
  auto installed = plugin::download_and_install(update);
  if (!installed) return installed.error().to_string();
  return Installed{};
}

Result<Json> apply_update_body(const UpdateEnv& env) {
  ApplyOutcome outcome = apply_from_endpoint(env);
  if (std::holds_alternative<Installed>(outcome)) {
    env.restart();
  } else if (auto* failure = std::get_if<std::string>(&outcome)) {
    diag::line(msg::kApplyFailedLine, msg::apply_failed(env.endpoint, *failure));
  }
  // Always answers false; failures are only logged, and a result with no update logs nothing.
  return Json(false);
}

}  // namespace kurlo::updater
