/*
 * Holds the status transitions of the self-update, its text forms and its UTC time stamps. Each
 * transition takes the status lock for its whole change; apply_check_result is their shared core
 * and expects the lock already held. try_begin_check remembers the phase it leaves, so
 * restore_phase can return to it and apply_check_result can keep an already Ready update. Time
 * stamps come from the state's wall clock through iso8601_at.
 */
#include <cstdio>

#include "updater/updater.hpp"

namespace kurlo::updater {

std::string_view to_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Checking:
      return "checking";
    case UpdatePhase::UpToDate:
      return "up-to-date";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Ready:
      return "ready";
    case UpdatePhase::Installing:
      return "installing";
    case UpdatePhase::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators.
  return "idle";
}

std::string_view to_text(UpdateKind kind) { return kind == UpdateKind::WebBundle ? "web-bundle" : "shell"; }

// A phase in progress blocks any new check, forced or not.
bool is_busy(UpdatePhase phase) {
  return phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading ||
         phase == UpdatePhase::Installing;
}

Json UpdateStatus::to_json() const {
  Json j = Json::object();
  j["state"] = to_text(state);
  j["kind"] = to_text(kind);
  j["currentVersion"] = current_version;
  if (available_version) j["availableVersion"] = *available_version;
  if (checked_at) j["checkedAt"] = *checked_at;
  if (error) j["error"] = *error;
  return j;
}

std::shared_ptr<UpdateState> make_update_state(std::string current_version) {
  return std::make_shared<UpdateState>(std::move(current_version));
}

bool try_begin_check(UpdateState& state, bool force) {
  std::lock_guard lock(state.status_lock);
  auto now = state.clock.monotonic();
  StatusRecord& r = state.record;
  // A busy phase refuses even a forced check.
  if (is_busy(r.status.state)) return false;
  bool due = force || !r.last_check;
  if (!due) {
    auto elapsed = now - *r.last_check;
    // A clock that seems to go back counts as no time elapsed.
    auto seconds =
        elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    due = seconds >= kCheckSpacing.count();
  }
  if (!due) return false;
  r.last_check = now;
  // Kept so a failed check can fall back to this phase and a repeat of a Ready version is
  // recognized.
  r.phase_before_check = r.status.state;
  r.status.state = UpdatePhase::Checking;
  return true;
}

bool apply_check_result(StatusRecord& record, std::optional<std::string> version, std::string time_text) {
  UpdateStatus& s = record.status;
  s.checked_at = std::move(time_text);
  s.error.reset();
  if (!version) {
    s.state = UpdatePhase::UpToDate;
    s.available_version.reset();
    s.kind = UpdateKind::Shell;
    return false;
  }
  // The same version that was already Ready stays Ready and answers false, so its package is
  // neither dropped nor downloaded again.
  if (record.phase_before_check == UpdatePhase::Ready && s.available_version == *version) {
    s.state = UpdatePhase::Ready;
    return false;
  }
  s.kind = UpdateKind::Shell;
  s.available_version = std::move(*version);
  s.state = UpdatePhase::Downloading;
  return true;
}

void mark_no_update(UpdateState& state) {
  std::lock_guard lock(state.status_lock);
  apply_check_result(state.record, std::nullopt, iso8601_at(state.clock.wall()));
}

void mark_up_to_date(UpdateState& state) {
  std::lock_guard lock(state.status_lock);
  auto now = state.clock.monotonic();
  StatusRecord& r = state.record;
  // Only a phase not in progress is recorded as the start of a check; a busy one keeps its own
  // last_check and phase_before_check.
  if (!is_busy(r.status.state)) {
    r.last_check = now;
    r.phase_before_check = r.status.state;
  }
  apply_check_result(r, std::nullopt, iso8601_at(state.clock.wall()));
}

bool set_available_version(UpdateState& state, const std::string& version) {
  std::lock_guard lock(state.status_lock);
  return apply_check_result(state.record, version, iso8601_at(state.clock.wall()));
}

void restore_phase(UpdateState& state) {
  std::lock_guard lock(state.status_lock);
  UpdateStatus& s = state.record.status;
  // Ready keeps its available version; UpToDate and every other phase drop it, the others falling
  // back to Idle.
  switch (state.record.phase_before_check) {
    case UpdatePhase::Ready:
      s.state = UpdatePhase::Ready;
      break;
    case UpdatePhase::UpToDate:
      s.state = UpdatePhase::UpToDate;
      s.available_version.reset();
      break;
    default:
      s.state = UpdatePhase::Idle;
      s.available_version.reset();
      break;
  }
}

void set_update_error(UpdateState& state, std::string message) {
  std::lock_guard lock(state.status_lock);
  UpdateStatus& s = state.record.status;
  s.state = UpdatePhase::Error;
  // An error clears the available version, so the status never names a version it cannot install.
  s.available_version.reset();
  s.error = std::move(message);
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date, on 400-year eras counted from 1 March.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Traced for day 0: z = 719468, era = 4, doe = 135080, yoe = 369, y = 1969, doy = 306, mp = 10,
  // d = 1, m = 1, and since m <= 2 the year becomes 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::string iso8601_at(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  // Times before the epoch clamp to 0 seconds, giving "1970-01-01T00:00:00Z".
  std::int64_t secs = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  std::int64_t days = secs / 86400;
  // For 90061 seconds: day 1 and 3661 seconds into it, giving "1970-01-02T01:01:01Z".
  std::int64_t of_day = secs % 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(of_day / 3600), static_cast<long long>(of_day % 3600 / 60),
                static_cast<long long>(of_day % 60));
  return buf;
}

std::string now_iso8601() { return iso8601_at(std::chrono::system_clock::now()); }

UpdateStatus status_snapshot(UpdateState& state) {
  std::lock_guard lock(state.status_lock);
  // Answers a copy, so callers read it without holding the lock.
  return state.record.status;
}

Json get_update_status_body(UpdateState& state) { return status_snapshot(state).to_json(); }

}  // namespace kurlo::updater
