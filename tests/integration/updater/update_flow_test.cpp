// The update check and download against a loopback HTTPS update server, with packages signed at
// test time by the real `minisign`.
#include "update_fixture.hpp"

namespace kurlo::updater {
namespace {

using namespace flow_test;

// A 204 answer to the manifest request counts as up to date. The test first plants a kept package,
// so it can check that an up-to-date result drops that package and its file in `tmp`, writing
// nothing to standard error.
TEST_F(UpdateFlowTest, NoContentMeansUpToDateAndDropsAKeptPackage) {
  start({{{"path", kManifestPath}, {"status", 204}}});
  ScopedTmpdir tmp(dir / "tmp");
  {
    std::lock_guard lock(state->package_lock);
    // The assertion below expects `sealed_package` to leave exactly one open file under `tmp` as
    // the starting count.
    state->pending_update = PendingUpdate{{}, sealed_package("abc")};
  }
  ASSERT_EQ(open_files_in(dir / "tmp").size(), 1u);
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "up-to-date"}));
  auto s = status_snapshot(*state);
  EXPECT_EQ(s.state, UpdatePhase::UpToDate);
  EXPECT_TRUE(s.checked_at);
  EXPECT_FALSE(s.available_version);
  EXPECT_FALSE(package_kept());
  EXPECT_TRUE(open_files_in(dir / "tmp").empty()) << "a dropped package takes its file along";
  // The folder also lists no entry, so the dropped package is neither left open nor left named.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // "{{target}}" was filled in by the plugin.
  EXPECT_EQ(server->requests().at(0)["path"], kManifestPath);
}

// An announced version equal to 0.3.4, the version this file's states are made with, ends the run
// at up to date without any package request.
TEST_F(UpdateFlowTest, SameVersionAnnouncedIsUpToDate) {
  serve("0.3.4", *key, "0.3.4");
  check_and_download(env(), true);
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "up-to-date"}));
  EXPECT_EQ(package_requests(), 0);
}

// This covers the whole path: check, download, minisign verification, then ready. The kept package
// must hold the served bytes and the announced version.
TEST_F(UpdateFlowTest, NewerVersionIsDownloadedVerifiedAndKeptReady) {
  serve("0.4.0", *key, "0.4.0");
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(events[1]["availableVersion"], "0.4.0");
  // Comparing the dumped JSON makes every field of the last event match the snapshot, not just its
  // state.
  EXPECT_EQ(events[2].dump(), status_snapshot(*state).to_json().dump());
  EXPECT_EQ(events[2]["availableVersion"], "0.4.0");
  EXPECT_EQ(events[2]["kind"], "shell");
  std::lock_guard lock(state->package_lock);
  ASSERT_TRUE(state->pending_update);
  EXPECT_EQ(kept_bytes(*state->pending_update), package);
  EXPECT_EQ(state->pending_update->update.version, "0.4.0");
}

// A second check that finds the version already kept goes from checking straight to ready. The
// package count stays at 1 and the kept package survives.
TEST_F(UpdateFlowTest, SameVersionFoundAgainWhileReadyIsNotDownloadedAgain) {
  serve("0.4.0", *key, "0.4.0");
  check_and_download(env(), true);
  ASSERT_EQ(status_snapshot(*state).state, UpdatePhase::Ready);
  // Cleared so the second run's events are seen alone.
  events.clear();
  check_and_download(env(), true);
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(package_requests(), 1);
  EXPECT_TRUE(package_kept());
}

// A signature from `other_key` fails verification. The run ends in the error phase with the
// message only in the status, not on standard error, and it announces no version and keeps no
// package.
TEST_F(UpdateFlowTest, SignatureOfAnotherKeyIsAnErrorWithoutALine) {
  serve("0.4.0", *other_key, "0.4.0");
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "error"}));
  auto s = status_snapshot(*state);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("La firma no verificó: the signature was made with key ")) << *s.error;
  EXPECT_FALSE(s.available_version);
  EXPECT_TRUE(s.checked_at);
  EXPECT_FALSE(package_kept());
  // The next run downloads again.
  mono += 1s;
  check_and_download(env(), true);
  EXPECT_EQ(package_requests(), 2);
}

// The manifest announces 0.4.0 but the package is signed for 0.3.9. The error text names both the
// signed identity and the expected one.
TEST_F(UpdateFlowTest, PackageSignedForAnotherVersionIsAnError) {
  serve("0.4.0", *key, "0.3.9");
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "error"}));
  EXPECT_EQ(status_snapshot(*state).error,
            "the package is signed for `kurlo-pos-terminal 0.3.9 linux-x86_64`, not for "
            "`kurlo-pos-terminal 0.4.0 linux-x86_64`");
  EXPECT_FALSE(package_kept());
}

// A transport failure is not a verification error: here either a body cut off after 5 bytes, or a
// 404. The run writes exactly one line to standard error, goes back to idle and records no error,
// yet still sets `checked_at`.
TEST_F(UpdateFlowTest, DownloadCutOffOrRefusedRestoresThePhaseWithOneLine) {
  const Json answers[] = {
      {{"body_base64", test::base64_encode(package)}, {"body_bytes", 5}, {"stall", 0}},
      {{"status", 404}, {"body", "no"}},
  };
  for (const auto& answer : answers) {
    // Each answer starts from a fresh state and an empty event list, so one case cannot leak into
    // the next.
    state = make_update_state("0.3.4");
    events.clear();
    serve("0.4.0", *key, "0.4.0", answer);
    testing::internal::CaptureStderr();
    check_and_download(env(), true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("No se pudo bajar la versión nueva: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "idle"})) << answer.dump();
    auto s = status_snapshot(*state);
    EXPECT_FALSE(s.available_version);
    EXPECT_FALSE(s.error);
    EXPECT_TRUE(s.checked_at);
    EXPECT_FALSE(package_kept());
  }
}

TEST_F(UpdateFlowTest, ThePackageGoesToItsPrivateFileWhileItArrives) {
  // Large enough to arrive in several pieces; the server sends the first part, then waits until
  // the test has seen exactly that part on disk.
  package = "#!/bin/sh\n" + std::string(256 * 1024, '#') + "\n";
  // 65536 bytes out of a 262155-byte body (10 + 262144 + 1). The download must sit at exactly this
  // size until the test writes `resume`.
  constexpr std::size_t kFirstPart = 64 * 1024;
  const fs::path resume = dir / "resume";
  ScopedTmpdir tmp(dir / "tmp");
  serve("0.4.0", *key, "0.4.0",
        {{"body_base64", test::base64_encode(package)},
         {"body_bytes", kFirstPart},
         {"resume_file", resume.string()},
         {"stall", 120}});

  // The download runs on its own thread because it blocks on the stalled server, and the test
  // inspects the file meanwhile.
  std::thread run([&] { check_and_download(env(), true); });
  fs::path partial;
  // Waits for a single open file under `tmp` that already holds the whole first part; a size error
  // counts as not yet.
  bool seen = wait_until([&] {
    auto files = open_files_in(dir / "tmp");
    std::error_code ec;
    if (files.size() != 1 || fs::file_size(files[0], ec) < kFirstPart || ec) return false;
    partial = files[0];
    return true;
  });
  // Zeroed so it is defined even when the file was never seen.
  struct stat then {};
  if (seen) ::stat(partial.c_str(), &then);
  // The file is open while the folder lists nothing, so the partial package has no name yet and
  // nothing can start it.
  bool named_then = seen && !fs::is_empty(dir / "tmp");
  // Read before `resume` is written, while the download is still held mid-body.
  UpdatePhase phase_then = status_snapshot(*state).state;
  // Writing `resume` releases the rest of the body. Joining before the first ASSERT matters,
  // because returning with a joinable std::thread calls std::terminate.
  test::write_file(resume, "");
  run.join();

  ASSERT_TRUE(seen) << "the first part never reached a file";
  EXPECT_EQ(static_cast<std::size_t>(then.st_size), kFirstPart);
  EXPECT_EQ(then.st_mode & 07777, 0600u) << "not startable before it verified";
  EXPECT_FALSE(named_then) << "nothing to start before it verified";
  EXPECT_EQ(phase_then, UpdatePhase::Downloading);
  ASSERT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  std::lock_guard lock(state->package_lock);
  ASSERT_TRUE(state->pending_update);
  EXPECT_EQ(kept_bytes(*state->pending_update), package);
  // The same file, completed and made startable.
  auto kept = open_files_in(dir / "tmp");
  ASSERT_EQ(kept.size(), 1u);
  struct stat now {};
  ASSERT_EQ(::stat(kept[0].c_str(), &now), 0);
  // The inode is the same as the partial file's, so the package was completed in place and its
  // mode raised from 0600 to 0700, not copied to a new file.
  EXPECT_EQ(now.st_ino, then.st_ino);
  EXPECT_EQ(static_cast<std::size_t>(now.st_size), package.size());
  EXPECT_EQ(now.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

// Every failed download must leave `tmp` empty with no open file and fetch the package exactly
// once, whether it was cut off, refused, oversize or unverified. The cases differ only in the
// expected events and standard error output.
TEST_F(UpdateFlowTest, AFailedDownloadLeavesNoFileBehind) {
  struct Case {
    const char* name;
    const test::MinisignKey* signer;
    std::string signed_version;
    Json answer;
    std::vector<std::string> states;
    std::string line;  // what the one line on standard error holds, if any
  };
  const std::vector<std::string> restored{"checking", "downloading", "idle"};
  const std::vector<std::string> refused{"checking", "downloading", "error"};
  const std::string failed = "No se pudo bajar la versión nueva: ";
  // `{port}` is filled in at run time. A line ending in a newline must match standard error whole,
  // and a bare prefix needs one line starting with it. An empty line means nothing is written.
  // 536870912 is 512 MiB.
  const Case cases[] = {
      {"chunked body without end",
       key,
       "0.4.0",
       {{"zeros", true}},
       restored,
       failed + "the answer of https://updates.localhost:{port}" + std::string(kPackagePath) +
           " is larger than 536870912 bytes\n"},
      {"cut off",
       key,
       "0.4.0",
       {{"body_base64", test::base64_encode(package)}, {"body_bytes", 5}, {"stall", 0}},
       restored,
       failed},
      {"error status",
       key,
       "0.4.0",
       {{"status", 500}, {"body", "mal"}},
       restored,
       failed + "the download of https://updates.localhost:{port}" + std::string(kPackagePath) +
           " answered HTTP 500\n"},
      {"signed with another key", other_key, "0.4.0", Json::object(), refused, ""},
      {"signed for another version", key, "0.3.9", Json::object(), refused, ""},
  };
  ScopedTmpdir tmp(dir / "tmp");
  for (const auto& c : cases) {
    // Each case gets a fresh state at 0.3.4. `tmp` is shared, so a file left by one case would
    // also fail the next.
    state = make_update_state("0.3.4");
    events.clear();
    serve("0.4.0", *c.signer, c.signed_version, c.answer);
    testing::internal::CaptureStderr();
    check_and_download(env(), true);
    std::string err = testing::internal::GetCapturedStderr();
    std::string line = c.line;
    if (auto at = line.find("{port}"); at != std::string::npos)
      line.replace(at, 6, std::to_string(package_server->port()));
    if (line.empty() || line.ends_with("\n"))
      EXPECT_EQ(err, line) << c.name;
    else
      EXPECT_TRUE(err.starts_with(line) && std::count(err.begin(), err.end(), '\n') == 1 &&
                  err.ends_with("\n"))
          << c.name << ": " << err;
    EXPECT_EQ(event_states(), c.states) << c.name << ": " << err;
    EXPECT_EQ(package_requests(), 1) << c.name;
    EXPECT_FALSE(package_kept()) << c.name;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.name;
    EXPECT_TRUE(open_files_in(dir / "tmp").empty()) << c.name;
  }
}

// The manifest is cut off at 1048576 bytes (1 MiB) and the package at 536870912 bytes (512 MiB),
// each while the body arrives rather than after it has been read.
TEST_F(UpdateFlowTest, OversizeAnswersAreRefusedWhileArriving) {
  // A manifest without end: the check fails at 1 MiB.
  start({{{"path", kManifestPath}, {"zeros", true}}});
  auto e = env();
  testing::internal::CaptureStderr();
  check_and_download(e, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "No se pudo revisar " + e.endpoint + ": the answer of " + base() +
                     std::string(kManifestPath) + " is larger than 1048576 bytes\n");
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "idle"}));

  // A package announced above 512 MiB is refused before its body.
  state = make_update_state("0.3.4");
  events.clear();
  // The announced length is 536870913 bytes, one over the limit, with no body and a long stall.
  // The refusal must come from the length alone, or the run would hang.
  serve("0.4.0", *key, "0.4.0", {{"length", (512ull << 20) + 1}, {"body_bytes", 0}, {"stall", 3600}});
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "No se pudo bajar la versión nueva: the answer of " +
                     package_server->base_url("updates.localhost") + std::string(kPackagePath) +
                     " is larger than 536870912 bytes\n");
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "idle"}));
  EXPECT_FALSE(package_kept());
}

// A closed port makes the check fail before any answer. The line must show the endpoint with
// `{{target}}` still unfilled, and the run returns to idle without `checked_at`.
TEST_F(UpdateFlowTest, UnreachableServerWritesTheEndpointUnfilled) {
  auto e = env();
  e.endpoint =
      "https://updates.localhost:" + std::to_string(closed_port()) + "/desktop/pos/{{target}}/latest.json";
  testing::internal::CaptureStderr();
  check_and_download(e, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("No se pudo revisar " + e.endpoint + ": ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "idle"}));
  EXPECT_FALSE(status_snapshot(*state).checked_at);
  // Because no check completed, the test expects the next run to come after kRetryInterval.
  EXPECT_EQ(next_delay(status_snapshot(*state), std::chrono::system_clock::now()), kRetryInterval);
}

// The server holds its headers for 30 s. The run must give up no sooner than 7.9 s, which leaves
// 100 ms of slack under the 8 s limit, and well before 20 s.
TEST_F(UpdateFlowTest, ManifestThatNeverAnswersTimesOutAfterEightSeconds) {
  start({{{"path", kManifestPath}, {"status", 204}, {"head_delay", 30}}});
  auto began = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  std::string err = testing::internal::GetCapturedStderr();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(err.starts_with("No se pudo revisar ")) << err;
}

// Within a minute of a completed check, check_for_update_body answers the last result unchanged,
// with no event and no request. At 59 s the run is refused; at 60 s it runs and adds its two
// events.
TEST_F(UpdateFlowTest, CheckForUpdateIsThrottledToOncePerMinute) {
  start({{{"path", kManifestPath}, {"status", 204}}});
  auto first = check_for_update_body(env());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["state"], "up-to-date");
  EXPECT_EQ(events.size(), 2u);

  mono += 59s;
  auto second = check_for_update_body(env());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(events.size(), 2u) << "a refused run sends nothing";
  EXPECT_EQ(manifest_requests(), 1);

  mono += 1s;
  ASSERT_TRUE(check_for_update_body(env()));
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(manifest_requests(), 2);
}

// While checking, downloading or installing, check_for_update_body answers the current phase at
// once. None of the three calls sends an event or a manifest request.
TEST_F(UpdateFlowTest, CheckForUpdateWhileBusyAnswersTheBusyStatus) {
  start({{{"path", kManifestPath}, {"status", 204}}});
  for (auto phase : {UpdatePhase::Checking, UpdatePhase::Downloading, UpdatePhase::Installing}) {
    {
      std::lock_guard lock(state->status_lock);
      state->record.status.state = phase;
    }
    auto answer = check_for_update_body(env());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["state"], to_text(phase));
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(manifest_requests(), 0);
}

// A kept 0.3.9 package is dropped as soon as 0.4.0 is found. When that download then fails with
// 500, the phase stays Ready with 0.4.0 announced but nothing kept, so installing answers
// not_ready and records the error.
TEST_F(UpdateFlowTest, NewerVersionWhoseDownloadFailsLeavesReadyWithoutPackage) {
  serve("0.4.0", *key, "0.4.0", {{"status", 500}});
  {
    std::lock_guard lock(state->status_lock);
    state->record.status.state = UpdatePhase::Ready;
    state->record.status.available_version = "0.3.9";
  }
  {
    std::lock_guard lock(state->package_lock);
    state->pending_update = PendingUpdate{{}, sealed_package("x")};
  }
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  // Captured only to keep the failure line off the test log.
  testing::internal::GetCapturedStderr();
  auto s = status_snapshot(*state);
  EXPECT_EQ(s.state, UpdatePhase::Ready);
  EXPECT_EQ(s.available_version, "0.4.0");
  EXPECT_FALSE(package_kept()) << "the older package was dropped before the download";

  auto install = install_update_body(env());
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "not_ready");
  EXPECT_EQ(status_snapshot(*state).state, UpdatePhase::Error);
  EXPECT_EQ(status_snapshot(*state).error, "not_ready");
}

}  // namespace
}  // namespace kurlo::updater
