/*
 * Exercises the updater's shared state. try_begin_check gates each check, stamping a monotonic
 * time and saving the prior phase, and mark_no_update, set_available_version, restore_phase,
 * set_update_error and mark_up_to_date then settle it. The fixture injects fake monotonic and wall
 * clocks into UpdateState, so check spacing and checkedAt stamps are deterministic. The tests also
 * pin the JSON shape of UpdateStatus, the UTC timestamp formatter, and the loop's delay schedule:
 * a 14400-second base plus jitter taken from the wall clock's nanoseconds, with a 1800-second
 * retry until a check records a result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "updater/updater.hpp"

namespace kurlo::updater {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The time 23:59:59.900 on a leap day checks the 29 February date and shows that sub-second parts
// are truncated, giving 23:59:59, not rounded up to the next day.
constexpr auto kLeapDay = sys_days{2024y / February / 29} + 23h + 59min + 59s + 900ms;

class UpdateStateTest : public ::testing::Test {
 protected:
  // The clock lambdas capture this, so tests move time simply by assigning to mono and wall.
  UpdateStateTest() {
    state->clock.monotonic = [this] { return mono; };
    state->clock.wall = [this] { return wall; };
  }
  StatusRecord record() {
    std::lock_guard lock(state->status_lock);
    return state->record;
  }
  // Writes the phase, version and error directly, bypassing the transition functions; last_check
  // and phase_before_check are left as they were.
  void set(UpdatePhase phase, std::optional<std::string> available = std::nullopt,
           std::optional<std::string> error = std::nullopt) {
    std::lock_guard lock(state->status_lock);
    state->record.status.state = phase;
    state->record.status.available_version = std::move(available);
    state->record.status.error = std::move(error);
  }
  // A check that began in `phase` and now runs.
  void begin_from(UpdatePhase phase, std::optional<std::string> available = std::nullopt) {
    set(phase, std::move(available));
    // Forced, so the sixty-second spacing never blocks setup between loop iterations.
    ASSERT_TRUE(try_begin_check(*state, true));
  }

  std::shared_ptr<UpdateState> state = make_update_state("0.3.4");
  // Starting at 1000 hours leaves room for the clock-going-back test to subtract 3600 seconds.
  steady_clock::time_point mono{1000h};
  system_clock::time_point wall = time_point_cast<system_clock::duration>(kLeapDay);
};

TEST_F(UpdateStateTest, RegisteredStateIsIdleShellWithOnlyThreeKeys) {
  // Absent optional fields are omitted from the JSON rather than written as null.
  EXPECT_EQ(get_update_status_body(*state).dump(),
            R"({"state":"idle","kind":"shell","currentVersion":"0.3.4"})");
  auto r = record();
  EXPECT_FALSE(r.last_check);
  EXPECT_EQ(r.phase_before_check, UpdatePhase::Idle);
  EXPECT_FALSE(state->pending_update);
}

TEST_F(UpdateStateTest, JsonKeepsKeyOrderAndNamesEveryPhase) {
  // Aggregate order is phase, kind, current, available, checkedAt, error, and the JSON keys follow
  // that same order.
  UpdateStatus s{UpdatePhase::UpToDate, UpdateKind::WebBundle, "1.0.0", "1.1.0", "2024-01-01T00:00:00Z", "x"};
  EXPECT_EQ(
      s.to_json().dump(),
      R"({"state":"up-to-date","kind":"web-bundle","currentVersion":"1.0.0","availableVersion":"1.1.0",)"
      R"("checkedAt":"2024-01-01T00:00:00Z","error":"x"})");
  const std::pair<UpdatePhase, std::string_view> names[] = {
      {UpdatePhase::Idle, "idle"},           {UpdatePhase::Checking, "checking"},
      {UpdatePhase::UpToDate, "up-to-date"}, {UpdatePhase::Downloading, "downloading"},
      {UpdatePhase::Ready, "ready"},         {UpdatePhase::Installing, "installing"},
      {UpdatePhase::Error, "error"}};
  for (auto [phase, text] : names) EXPECT_EQ(to_text(phase), text);
  // Each optional is dropped on its own, so an error can appear without availableVersion or
  // checkedAt.
  UpdateStatus only_error{UpdatePhase::Error, UpdateKind::Shell, "1.0.0", std::nullopt, std::nullopt, "e"};
  EXPECT_EQ(only_error.to_json().dump(),
            R"({"state":"error","kind":"shell","currentVersion":"1.0.0","error":"e"})");
}

TEST_F(UpdateStateTest, FirstCheckIsAcceptedWithoutForceAndStampsIt) {
  EXPECT_TRUE(try_begin_check(*state, false));
  auto r = record();
  EXPECT_EQ(r.status.state, UpdatePhase::Checking);
  EXPECT_EQ(r.last_check, mono);
  EXPECT_EQ(r.phase_before_check, UpdatePhase::Idle);
}

TEST_F(UpdateStateTest, UnforcedChecksAreSpacedBySixtyWholeSeconds) {
  ASSERT_TRUE(try_begin_check(*state, false));
  mark_no_update(*state);
  auto before = record();
  // At 59.9 seconds the check is refused and the record stays untouched; 100 ms later, at exactly
  // 60 seconds, it is accepted, so the boundary is inclusive.
  mono += 59900ms;
  EXPECT_FALSE(try_begin_check(*state, false));
  auto after = record();
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.last_check, before.last_check);
  mono += 100ms;
  EXPECT_TRUE(try_begin_check(*state, false));
  // phase_before_check captures the UpToDate set by mark_no_update.
  EXPECT_EQ(record().phase_before_check, UpdatePhase::UpToDate);
}

TEST_F(UpdateStateTest, ForcedCheckOneSecondAfterAnEndedCheckIsAccepted) {
  ASSERT_TRUE(try_begin_check(*state, false));
  mark_no_update(*state);
  mono += 1s;
  EXPECT_TRUE(try_begin_check(*state, true));
}

TEST_F(UpdateStateTest, ClockGoingBackCountsAsNoTimeElapsed) {
  ASSERT_TRUE(try_begin_check(*state, false));
  mark_no_update(*state);
  // mono now lies an hour before the stamp; elapsed time counts as zero, so the unforced check is
  // refused while the forced one still passes.
  mono -= 3600s;
  EXPECT_FALSE(try_begin_check(*state, false));
  EXPECT_TRUE(try_begin_check(*state, true));
}

TEST_F(UpdateStateTest, BusyStatesRefuseEvenForcedChecks) {
  // Checking, Downloading and Installing refuse even forced checks and change nothing; the other
  // four phases accept and record themselves as phase_before_check.
  for (auto phase : {UpdatePhase::Checking, UpdatePhase::Downloading, UpdatePhase::Installing}) {
    set(phase);
    auto before = record();
    EXPECT_FALSE(try_begin_check(*state, true)) << to_text(phase);
    EXPECT_EQ(record().status, before.status);
    EXPECT_EQ(record().last_check, before.last_check);
  }
  for (auto phase : {UpdatePhase::Idle, UpdatePhase::UpToDate, UpdatePhase::Ready, UpdatePhase::Error}) {
    set(phase);
    EXPECT_TRUE(try_begin_check(*state, true)) << to_text(phase);
    EXPECT_EQ(record().phase_before_check, phase);
  }
}

TEST_F(UpdateStateTest, OfSimultaneousChecksExactlyOneIsAccepted) {
  // A real steady clock is used here; the barrier releases all 16 threads together, so accepting
  // exactly one proves the busy test and the move to Checking happen as one step.
  state->clock.monotonic = [] { return steady_clock::now(); };
  constexpr int kThreads = 16;
  std::atomic<int> accepted{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (try_begin_check(*state, true)) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
}

TEST_F(UpdateStateTest, NoUpdateSetsUpToDateAndClearsErrorAndVersion) {
  set(UpdatePhase::Error, std::nullopt, "La firma no verificó: x");
  ASSERT_TRUE(try_begin_check(*state, false));
  {
    std::lock_guard lock(state->status_lock);
    state->record.status.kind = UpdateKind::WebBundle;
    state->record.status.available_version = "9.9.9";
  }
  auto stamp = record().last_check;
  mark_no_update(*state);
  auto r = record();
  EXPECT_EQ(
      r.status.to_json().dump(),
      R"({"state":"up-to-date","kind":"shell","currentVersion":"0.3.4","checkedAt":"2024-02-29T23:59:59Z"})");
  // The stamp stays at the check's start; mark_no_update does not restamp last_check.
  EXPECT_EQ(r.last_check, stamp);
  EXPECT_EQ(r.phase_before_check, UpdatePhase::Error);
}

TEST_F(UpdateStateTest, SameVersionAlreadyReadyStaysReady) {
  begin_from(UpdatePhase::Ready, "0.4.0");
  {
    std::lock_guard lock(state->status_lock);
    state->record.status.error = "old";
    state->record.status.checked_at = "2000-01-01T00:00:00Z";
  }
  // Returns false when the found version equals the Ready one. It still refreshes checkedAt from
  // the wall clock, clears the error and keeps Ready.
  EXPECT_FALSE(set_available_version(*state, "0.4.0"));
  auto s = record().status;
  EXPECT_EQ(s.state, UpdatePhase::Ready);
  EXPECT_EQ(s.available_version, "0.4.0");
  EXPECT_EQ(s.checked_at, "2024-02-29T23:59:59Z");
  EXPECT_FALSE(s.error);
}

TEST_F(UpdateStateTest, FoundVersionDownloadsUnlessItIsTheReadyOne) {
  struct Case {
    UpdatePhase before;
    std::optional<std::string> available;
    std::string found;
  };
  // The ready version must match byte for byte, and only when the check began in ready.
  const Case cases[] = {
      {UpdatePhase::Ready, "0.4.0", "0.5.0"},         {UpdatePhase::Ready, "0.4.0", "0.4.0 "},
      {UpdatePhase::UpToDate, std::nullopt, "0.4.0"}, {UpdatePhase::Idle, std::nullopt, "0.4.0"},
      {UpdatePhase::Error, std::nullopt, "0.4.0"},
  };
  // The case "0.4.0 " shows that the comparison is plain string equality, with no trimming or
  // semver parsing. Every case returns true, moves to Downloading and resets kind to Shell.
  for (const auto& c : cases) {
    begin_from(c.before, c.available);
    {
      std::lock_guard lock(state->status_lock);
      state->record.status.kind = UpdateKind::WebBundle;
    }
    EXPECT_TRUE(set_available_version(*state, c.found)) << c.found;
    auto s = record().status;
    EXPECT_EQ(s.state, UpdatePhase::Downloading);
    EXPECT_EQ(s.available_version, c.found);
    EXPECT_EQ(s.kind, UpdateKind::Shell);
    EXPECT_EQ(s.checked_at, "2024-02-29T23:59:59Z");
  }
}

TEST_F(UpdateStateTest, RestorePhaseGoesBackBySavedPhase) {
  struct Case {
    UpdatePhase before;
    UpdatePhase after;
    bool keeps_version;
  };
  const Case cases[] = {
      {UpdatePhase::Ready, UpdatePhase::Ready, true},
      {UpdatePhase::UpToDate, UpdatePhase::UpToDate, false},
      {UpdatePhase::Idle, UpdatePhase::Idle, false},
      {UpdatePhase::Error, UpdatePhase::Idle, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(state->status_lock);
      // The status is written whole before each case, so no earlier iteration's values leak into
      // the next.
      state->record.status = UpdateStatus{c.before, UpdateKind::Shell,      "0.3.4",
                                          "0.4.0",  "2023-05-05T05:05:05Z", "earlier error"};
    }
    ASSERT_TRUE(try_begin_check(*state, true));
    auto stamped = record();
    restore_phase(*state);
    auto r = record();
    // Error maps back to Idle, not Error. Only Ready keeps availableVersion, and checkedAt and the
    // error from before the check survive.
    EXPECT_EQ(r.status.state, c.after) << to_text(c.before);
    EXPECT_EQ(r.status.available_version.has_value(), c.keeps_version) << to_text(c.before);
    EXPECT_EQ(r.status.checked_at, "2023-05-05T05:05:05Z");
    EXPECT_EQ(r.status.error, "earlier error");
    // The stamp is kept, so a check that failed still spaces the next unforced one.
    EXPECT_EQ(r.last_check, stamped.last_check);
    EXPECT_EQ(r.phase_before_check, c.before);
  }
}

TEST_F(UpdateStateTest, UpdateErrorReplacesErrorAndDropsVersionOnly) {
  {
    std::lock_guard lock(state->status_lock);
    state->record.status = UpdateStatus{
        UpdatePhase::Downloading, UpdateKind::WebBundle, "0.3.4", "0.4.0", "2023-05-05T05:05:05Z", "old"};
  }
  // Keeps kind and checkedAt, replaces the error and drops only availableVersion.
  set_update_error(*state, "not_ready");
  EXPECT_EQ(
      get_update_status_body(*state).dump(),
      R"({"state":"error","kind":"web-bundle","currentVersion":"0.3.4","checkedAt":"2023-05-05T05:05:05Z",)"
      R"("error":"not_ready"})");
}

TEST_F(UpdateStateTest, MarkUpToDateWhileBusyKeepsTheRunningCheckStamp) {
  ASSERT_TRUE(try_begin_check(*state, false));
  ASSERT_TRUE(set_available_version(*state, "0.4.0"));
  auto stamped = record();
  // While a check is busy (Downloading here), mark_up_to_date leaves last_check at the check's
  // start rather than 5 seconds later.
  mono += 5s;
  mark_up_to_date(*state);
  auto r = record();
  EXPECT_EQ(r.status.state, UpdatePhase::UpToDate);
  EXPECT_FALSE(r.status.available_version);
  EXPECT_EQ(r.last_check, stamped.last_check);
  EXPECT_EQ(r.phase_before_check, UpdatePhase::Idle);
}

TEST_F(UpdateStateTest, MarkUpToDateWhenNotBusyStampsLikeAnAcceptedCheck) {
  set(UpdatePhase::Error, std::nullopt, "boom");
  // Not busy: it stamps last_check with mono, saves Error as phase_before_check and takes
  // checkedAt from the wall clock, just as an accepted check would.
  mark_up_to_date(*state);
  auto r = record();
  EXPECT_EQ(
      r.status.to_json().dump(),
      R"({"state":"up-to-date","kind":"shell","currentVersion":"0.3.4","checkedAt":"2024-02-29T23:59:59Z"})");
  EXPECT_EQ(r.last_check, mono);
  EXPECT_EQ(r.phase_before_check, UpdatePhase::Error);
  // The stamp spaces the next unforced check.
  EXPECT_FALSE(try_begin_check(*state, false));
}

TEST(Iso8601Test, FormatsWholeSecondsUtc) {
  const std::pair<system_clock::time_point, std::string_view> cases[] = {
      {time_point_cast<system_clock::duration>(kLeapDay), "2024-02-29T23:59:59Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - 1s, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - 500ms, "1970-01-01T00:00:00Z"},
      {sys_days{2000y / March / 1}, "2000-03-01T00:00:00Z"},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s, "1999-12-31T23:59:59Z"},
      {sys_days{2100y / February / 28} + 1h + 2min + 3s, "2100-02-28T01:02:03Z"},
      {sys_days{2100y / March / 1}, "2100-03-01T00:00:00Z"},
  };
  for (auto [when, text] : cases) EXPECT_EQ(iso8601_at(when), text);
  // Twenty characters is the length of YYYY-MM-DDTHH:MM:SSZ.
  EXPECT_EQ(now_iso8601().size(), 20u);
}

TEST(LoopDelayTest, BaseDelayAddsJitterFromSubMicrosecondNanos) {
  auto at = [](std::int64_t ns) { return system_clock::time_point{} + 1700000000s + nanoseconds(ns); };
  // The cases fit jitter = floor((nanoseconds mod 1000) × 6 / 5) seconds, so it ranges from 0 to
  // 1198. For example, 123456789 ns gives 789, and 789 × 1.2 = 946.8, which floors to 946. Times
  // before the epoch get no jitter.
  const std::pair<system_clock::time_point, std::int64_t> cases[] = {
      {at(0), 14400},
      {at(999), 14400 + 1198},
      {at(123456789), 14400 + 946},
      {at(100), 14400 + 120},
      {at(900), 14400 + 1080},
      {at(5), 14400 + 6},
      {system_clock::time_point{} - 1ns, 14400},
      {system_clock::time_point{} - 1000h + nanoseconds(999), 14400},
  };
  for (auto [when, seconds] : cases) EXPECT_EQ(base_delay(when).count(), seconds);
}

TEST(LoopDelayTest, RetriesAfterHalfAnHourWhileNothingWasRecorded) {
  auto now = system_clock::time_point{} + 1700000000s + 100ns;
  UpdateStatus s{UpdatePhase::Idle, UpdateKind::Shell, "0.3.4"};
  // With no checkedAt the retry is 1800 seconds, even when there is an error. With checkedAt set,
  // Idle with an error and every settled phase get 14400 + 120 (100 ns × 1.2), while Idle without
  // an error retries.
  EXPECT_EQ(next_delay(s, now), 1800s);
  s.error = "earlier";
  EXPECT_EQ(next_delay(s, now), 1800s) << "no check ever recorded a result";
  s.checked_at = "2024-01-01T00:00:00Z";
  EXPECT_EQ(next_delay(s, now), 14520s);
  s.error.reset();
  EXPECT_EQ(next_delay(s, now), 1800s) << "idle without error after a failed run";
  for (auto phase : {UpdatePhase::UpToDate, UpdatePhase::Ready, UpdatePhase::Error}) {
    s.state = phase;
    EXPECT_EQ(next_delay(s, now), 14520s) << to_text(phase);
  }
}

TEST_F(UpdateStateTest, LoopWaitsBaseThenRetriesUntilACheckRecordsAResult) {
  wall = system_clock::time_point{} + 1700000000s + 300ns;
  std::vector<seconds> sleeps;
  int runs = 0;
  struct Stop {};
  auto run_check = [&] {
    ++runs;
    ASSERT_TRUE(try_begin_check(*state, true));
    if (runs < 3) {
      restore_phase(*state);  // unreachable server
    } else {
      mark_no_update(*state);
      wall += 700ns;  // new jitter: (1000 mod 1000) = 0
    }
  };
  auto sleep = [&](seconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 4) throw Stop{};
  };
  // The loop sleeps before its first check. At 300 ns the first sleep is 14400 + 360 = 14760
  // seconds. Each restore_phase from Idle leaves nothing recorded, giving 1800 seconds. After
  // mark_no_update it returns to the base, and the fourth sleep throws Stop, so there are three
  // runs.
  EXPECT_THROW(run_update_loop(*state, run_check, sleep), Stop);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(sleeps, (std::vector<seconds>{14760s, 1800s, 1800s, 14400s}));
}

TEST_F(UpdateStateTest, LoopBeforeNineteenSeventyAlwaysWaitsExactlyTheBase) {
  // One day before the epoch, the 999 ns would give 1198 seconds of jitter if it counted; every
  // sleep is exactly 14400 seconds instead.
  wall = system_clock::time_point{} - 86400s + 999ns;
  std::vector<seconds> sleeps;
  struct Stop {};
  auto run_check = [&] {
    ASSERT_TRUE(try_begin_check(*state, true));
    mark_no_update(*state);
  };
  auto sleep = [&](seconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 3) throw Stop{};
  };
  EXPECT_THROW(run_update_loop(*state, run_check, sleep), Stop);
  EXPECT_EQ(sleeps, (std::vector<seconds>{14400s, 14400s, 14400s}));
}

}  // namespace
}  // namespace kurlo::updater
