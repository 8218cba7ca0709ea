/*
 * Checks the update server and downloads any newer version, keeping the verified package in
 * UpdateState until install_update uses it. check_endpoint turns one manifest request into a
 * CheckResult; check_and_download wraps it with the status transitions, taking the status lock and
 * the package lock separately and never together. Every path of check_and_download ends with an
 * emit so pages see each change. run_update_loop sleeps, runs a check, then derives the next wait
 * from the status the check left.
 */
#include <cstdio>
#include <thread>

#include "common/diagnostics.hpp"
#include "common/url.hpp"
#include "updater/messages.hpp"
#include "updater/updater.hpp"

#ifndef KURLO_UPDATE_BASE
#error "KURLO_UPDATE_BASE must be defined by the build"
#endif

namespace kurlo::updater {

namespace plugin = shell::updater;

std::string update_endpoint() {
  return std::string(KURLO_UPDATE_BASE) + "/desktop/pos/{{target}}/latest.json";
}

CheckResult check_endpoint(const plugin::Settings& settings, const std::string& endpoint) {
  // An unparsable address is reported as a text result, so no updater is built for it.
  if (auto url = Url::parse(endpoint); !url) return msg::invalid_address(url.error());
  plugin::UpdaterBuilder builder(settings);
  if (auto ok = builder.endpoints({endpoint}); !ok) return ok.error();
  builder.timeout(kCheckTimeout);
  auto updater = builder.build();
  if (!updater) return updater.error();
  auto found = updater->check();
  if (!found) return found.error();
  // A successful check with no newer version comes back as an empty optional, mapped to CheckNone.
  if (!*found) return CheckNone{};
  return std::move(**found);
}

void check_and_download(const UpdateEnv& env, bool force) {
  const std::string& endpoint = env.endpoint;
  UpdateState& state = env.state;
  // Returns at once when a check is already busy or, when not forced, when the last one began
  // under 60 seconds ago.
  if (!try_begin_check(state, force)) return;
  env.emit();

  CheckResult result = check_endpoint(env.settings, endpoint);

  if (auto* error = std::get_if<std::string>(&result)) {
    diag::line(msg::kCheckFailedLine, msg::check_failed(endpoint, *error));
    // A failed check records no error; restore_phase puts back the phase from before the check,
    // which makes next_delay pick the shorter retry wait when that was idle.
    restore_phase(state);
    env.emit();
    return;
  }

  if (std::holds_alternative<CheckNone>(result)) {
    mark_no_update(state);
    std::optional<PendingUpdate> dropped;
    {
      std::lock_guard lock(state.package_lock);
      // The swapped-out package is destroyed outside the lock, so removing its file never holds
      // package_lock.
      dropped.swap(state.pending_update);
    }
    dropped.reset();
    env.emit();
    return;
  }

  plugin::Update update = std::move(std::get<plugin::Update>(result));
  // False means the same version was already Ready, so the kept package stays and nothing is
  // downloaded.
  if (!set_available_version(state, update.version)) {
    env.emit();
    return;
  }
  {
    // Any older kept package is dropped before the new download, again destroying it outside the
    // lock.
    std::optional<PendingUpdate> dropped;
    {
      std::lock_guard lock(state.package_lock);
      dropped.swap(state.pending_update);
    }
  }
  env.emit();

  update.timeout = kDownloadTimeout;
  auto package = plugin::download(update);
  if (package) {
    {
      std::lock_guard lock(state.package_lock);
      state.pending_update = PendingUpdate{std::move(update), std::move(*package)};
    }
    {
      std::lock_guard lock(state.status_lock);
      state.record.status.kind = UpdateKind::Shell;
      state.record.status.state = UpdatePhase::Ready;
    }
    env.emit();
    return;
  }

  const plugin::Error& error = package.error();
  switch (error.kind) {
    case plugin::ErrorKind::SignatureNotVerified:
      set_update_error(state, msg::signature_not_verified(error.to_string()));
      break;
    case plugin::ErrorKind::SignedForOtherVersion:
    // Shown as install_update would show it, without fetching a package it could not install.
    case plugin::ErrorKind::NotInstallable:
      set_update_error(state, error.to_string());
      break;
    // Other download failures are only logged and the earlier phase is restored, so the loop
    // retries sooner.
    case plugin::ErrorKind::Other:
      diag::line(msg::kDownloadFailedLine, msg::download_failed(error.to_string()));
      restore_phase(state);
      break;
  }
  env.emit();
}

std::chrono::seconds base_delay(std::chrono::system_clock::time_point now) {
  auto since = now.time_since_epoch();
  if (since.count() < 0) return kBaseInterval;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  // The jitter is the last three digits of the sub-second nanoseconds scaled to under 1200 s:
  // 123456789 ns leaves 789, and 789 * 1200 / 1000 = 946, giving 14400 + 946 = 15346 s.
  return kBaseInterval + std::chrono::seconds((nanos % 1000) * 1200 / 1000);
}

std::chrono::seconds next_delay(const UpdateStatus& status, std::chrono::system_clock::time_point now) {
  // Never checked, or idle without an error after a failed check, waits 1800 s; every other
  // outcome waits the jittered base.
  if (!status.checked_at || (status.state == UpdatePhase::Idle && !status.error)) return kRetryInterval;
  return base_delay(now);
}

void run_update_loop(UpdateState& state, const std::function<void()>& run_check,
                     const std::function<void(std::chrono::seconds)>& sleep) {
  auto delay = base_delay(state.clock.wall());
  for (;;) {
    sleep(delay);
    run_check();
    UpdateStatus status = status_snapshot(state);
    delay = next_delay(status, state.clock.wall());
  }
}

}  // namespace kurlo::updater
