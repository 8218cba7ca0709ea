// The self-update: the process-wide UpdateState with its status and downloaded package, the
// update check with download, the background loop and the bodies of the update commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "shell/updater/updater.hpp"

namespace kurlo::shell {
class App;
}

namespace kurlo::updater {

enum class UpdatePhase { Idle, Checking, UpToDate, Downloading, Ready, Installing, Error };
enum class UpdateKind { Shell, WebBundle };

std::string_view to_text(UpdatePhase phase);
std::string_view to_text(UpdateKind kind);
bool is_busy(UpdatePhase phase);

// The status as pages see it.
struct UpdateStatus {
  UpdatePhase state = UpdatePhase::Idle;
  UpdateKind kind = UpdateKind::Shell;
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;

  // Keys in the order state, kind, currentVersion, availableVersion, checkedAt, error; absent
  // values are left out.
  Json to_json() const;
  bool operator==(const UpdateStatus&) const = default;
};

// What the status lock guards.
struct StatusRecord {
  UpdateStatus status;
  // When the last accepted check began.
  std::optional<std::chrono::steady_clock::time_point> last_check;
  UpdatePhase phase_before_check = UpdatePhase::Idle;
};

// A downloaded update whose signature verified; dropping it removes its file.
struct PendingUpdate {
  shell::updater::Update update;
  shell::updater::PackageFile package;
};

// Both clocks are read through here so tests can set the time.
struct UpdateClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

struct UpdateState {
  explicit UpdateState(std::string current_version) {
    record.status.current_version = std::move(current_version);
  }

  UpdateClock clock;  // set before the state is shared

  std::mutex status_lock;
  StatusRecord record;

  std::mutex package_lock;
  std::optional<PendingUpdate> pending_update;
};

// The state as start-up registers it: idle, kind shell, nothing checked, nothing kept.
std::shared_ptr<UpdateState> make_update_state(std::string current_version);

// Transitions of the status; each takes the status lock for its whole change and nothing else.
bool try_begin_check(UpdateState& state, bool force);
void mark_no_update(UpdateState& state);
void mark_up_to_date(UpdateState& state);
bool set_available_version(UpdateState& state, const std::string& version);
void restore_phase(UpdateState& state);
void set_update_error(UpdateState& state, std::string message);
// Runs with the status lock held by the caller; answers whether the state became downloading.
bool apply_check_result(StatusRecord& record, std::optional<std::string> version, std::string time_text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; clocks before 1970 give the epoch.
std::string now_iso8601();
std::string iso8601_at(std::chrono::system_clock::time_point when);

UpdateStatus status_snapshot(UpdateState& state);
// Sends the status snapshot to every page as "shell:update-status"; a failed emission is dropped.
void emit_update_status(const shell::App& app);

// The manifest address on the update server; "{{target}}" is left for the updater plugin.
std::string update_endpoint();

// What the update check found.
struct CheckNone {};
using CheckResult = std::variant<shell::updater::Update, CheckNone, std::string>;

// What the update work needs from the running application. The App forms below fill it in from
// the framework; tests fill it in themselves.
struct UpdateEnv {
  UpdateState& state;
  shell::updater::Settings settings;
  std::string endpoint;
  std::function<void()> emit = [] {};
  // Reloads the page of window "main" when it is open.
  std::function<void()> reload_main = [] {};
  // Starts the application again; does not return in the running shell.
  std::function<void()> restart = [] {};
};

CheckResult check_endpoint(const shell::updater::Settings& settings, const std::string& endpoint);
CheckResult check_endpoint(const shell::App& app, const std::string& endpoint);

void check_and_download(const UpdateEnv& env, bool force);
void check_and_download(const shell::App& app, bool force);

// The loop's waits.
inline constexpr std::chrono::seconds kBaseInterval{14400};
inline constexpr std::chrono::seconds kRetryInterval{1800};
inline constexpr std::chrono::seconds kCheckTimeout{8};
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr std::chrono::seconds kCheckSpacing{60};

// 14400 s plus a jitter from the clock's sub-second nanoseconds; exactly 14400 s before 1970.
std::chrono::seconds base_delay(std::chrono::system_clock::time_point now);
// The wait after a run, from the status that the run left.
std::chrono::seconds next_delay(const UpdateStatus& status, std::chrono::system_clock::time_point now);

// The background loop: never returns. `run_check` runs one forced check; `sleep` waits.
[[noreturn]] void run_update_loop(UpdateState& state, const std::function<void()>& run_check,
                                  const std::function<void(std::chrono::seconds)>& sleep);
[[noreturn]] void update_check_loop(shell::App app);

// Command bodies.
Json get_update_status_body(UpdateState& state);
Result<Json> check_for_update_body(const UpdateEnv& env);
Result<Json> check_for_update_body(const shell::App& app);
Result<Json> install_update_body(const UpdateEnv& env);
Result<Json> install_update_body(const shell::App& app);
Result<Json> apply_update_body(const UpdateEnv& env);
Result<Json> apply_update_body(const shell::App& app);

// The update attempt of apply_update.
struct Installed {};
using ApplyOutcome = std::variant<Installed, CheckNone, std::string>;
ApplyOutcome apply_from_endpoint(const UpdateEnv& env);

}  // namespace kurlo::updater
