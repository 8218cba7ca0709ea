// Installing a kept update and the one-step update, with installers that record how they were
// started.
#include "update_fixture.hpp"

namespace kurlo::updater {
namespace {

using namespace flow_test;

// Install is refused with not_ready in every phase except Ready.
TEST_F(UpdateFlowTest, InstallWithoutReadyUpdateIsRefusedQuietly) {
  for (auto phase : {UpdatePhase::Idle, UpdatePhase::Checking, UpdatePhase::UpToDate,
                     UpdatePhase::Downloading, UpdatePhase::Installing, UpdatePhase::Error}) {
    {
      std::lock_guard lock(state->status_lock);
      state->record.status.state = phase;
    }
    auto before = status_snapshot(*state);
    auto r = install_update_body(env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not_ready");
    // The whole snapshot compares equal, so the refusal touches no field.
    EXPECT_EQ(status_snapshot(*state), before);
  }
  EXPECT_TRUE(events.empty());
}

// A ready web bundle installs by calling reload_main once, emits only `installing` and answers a
// JSON null. The phase stays busy, so try_begin_check then refuses to start a check.
TEST_F(UpdateFlowTest, ReadyWebBundleReloadsMainAndAnswersNull) {
  {
    std::lock_guard lock(state->status_lock);
    state->record.status.state = UpdatePhase::Ready;
    state->record.status.kind = UpdateKind::WebBundle;
  }
  int reloads = 0;
  auto e = env();
  e.reload_main = [&] { ++reloads; };
  auto r = install_update_body(e);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(event_states(), (std::vector<std::string>{"installing"}));
  EXPECT_FALSE(try_begin_check(*state, true));
}

// A package holding `hola\n` passes verification but cannot be started as a program. Install must
// then remove its file, report the start failure in both the result and the status, clear the
// announced version and keep `kind` and `checked_at`.
TEST_F(UpdateFlowTest, FailedInstallationIsAnErrorAndEmptiesThePackage) {
  // Verified, but no program the system can start.
  package = "hola\n";
  ScopedTmpdir tmp(dir / "tmp");
  serve("0.4.0", *key, "0.4.0");
  check_and_download(env(), true);
  ASSERT_EQ(status_snapshot(*state).state, UpdatePhase::Ready);
  auto before = status_snapshot(*state);
  events.clear();

  auto r = install_update_body(env());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not start the installer " + (dir / "tmp").string() + "/"))
      << r.error();
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the package file was removed";
  EXPECT_TRUE(open_files_in(dir / "tmp").empty());
  EXPECT_EQ(event_states(), (std::vector<std::string>{"installing", "error"}));
  auto s = status_snapshot(*state);
  EXPECT_EQ(s.error, r.error());
  EXPECT_FALSE(s.available_version);
  EXPECT_EQ(s.kind, before.kind);
  EXPECT_EQ(s.checked_at, before.checked_at);
  EXPECT_FALSE(package_kept());

  // After the failure nothing is kept, so a second install is a quiet not_ready.
  events.clear();
  auto again = install_update_body(env());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "not_ready");
  EXPECT_TRUE(events.empty());
}

// The package is a shell script that reports how it was launched, so tests can check what the
// installer received without installing anything.
class InstallerTest : public UpdateFlowTest {
 protected:
  // The script takes field 6 of /proc/$$/stat, the session id, and prints `leader` when it equals
  // its own pid. `$*` gives the arguments and `stat -c %a` the octal mode of its own file.
  InstallerTest() {
    // The script writes to `marker.tmp` and then moves it, so a reader waiting for `marker` never
    // sees half a line.
    marker = dir / "marker";
    // Records its arguments, whether it leads its own session and its file's mode, then removes
    // itself as a real installer does.
    package =
        "#!/bin/sh\n"
        "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        "mode=$(stat -c %a \"$0\")\n"
        "printf '%s|%s|%s\\n' \"$*\" \"$([ \"$sid\" = \"$$\" ] && echo leader || echo follower)\" \"$mode\" "
        "> '" +
        marker.string() +
        ".tmp'\n"
        "mv '" +
        marker.string() + ".tmp' '" + marker.string() +
        "'\n"
        "rm -f \"$0\"\n";
    ::mkdir((dir / "tmp").c_str(), 0700);
  }
  // The installer is a process of its own, which a loaded machine may start late.
  std::string wait_for_marker() {
    wait_until([&] { return fs::exists(marker); });
    return test::read_file(marker);
  }
  fs::path marker;
};

// install_update_body must end the process with status 0 and an empty standard error; the fputs
// after it would break the `^$` match if it ever returned. The installer must get `--mode passive
// --prefix` and the installation folder, lead its own session and have mode 700.
TEST_F(InstallerTest, ReadyPackageStartsDetachedInPassiveModeForItsInstallationAndTheShellExitsWithZero) {
  // The fast style forks the child from this point, so the fixture's state and server are already
  // in place in the child.
  GTEST_FLAG_SET(death_test_style, "fast");
  serve("0.4.0", *key, "0.4.0");
  ScopedTmpdir tmp(dir / "tmp");
  check_and_download(env(), true);
  ASSERT_EQ(status_snapshot(*state).state, UpdatePhase::Ready);
  EXPECT_EXIT(
      {
        auto e = env();
        e.emit = [] {};
        (void)install_update_body(e);
        std::fputs("install_update returned\n", stderr);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(wait_for_marker(), "--mode passive --prefix " + installation.string() + "|leader|700\n");
  // The installer removes itself right after writing the marker.
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(dir / "tmp"); })) << "the installer removed itself";
}

// apply_update_body checks, downloads and starts the installer in one call, all inside the
// death-test child. TMPDIR is set only there, and the parent's status stays Idle because the
// child's changes never reach it.
TEST_F(InstallerTest, ApplyUpdateInstallsAVerifiedPackage) {
  GTEST_FLAG_SET(death_test_style, "fast");
  serve("0.4.0", *key, "0.4.0");
  std::string tmp = (dir / "tmp").string();
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", tmp.c_str(), 1);
        (void)apply_update_body(env());
        std::fputs("apply_update returned\n", stderr);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(wait_for_marker(), "--mode passive --prefix " + installation.string() + "|leader|700\n");
  EXPECT_EQ(status_snapshot(*state).state, UpdatePhase::Idle);
}

// Any executable path outside a marked installation must make install fail before anything is
// written or started. The error is not_installed(exe), or a fixed message for an empty path, and
// every case drops its kept package.
TEST_F(InstallerTest, OutsideAnInstallationInstallUpdateFailsWritingAndStartingNothing) {
  // Makes `dir/name` with an executable script and, when `marker_text` is given, a
  // `.kurlo-installation` file holding it. It returns the executable's path.
  auto folder = [&](const std::string& name, const char* marker_text) {
    fs::create_directories(dir / name);
    test::write_file(dir / name / "kurlo-pos-terminal", "#!/bin/sh\n");
    if (marker_text) test::write_file(dir / name / ".kurlo-installation", marker_text);
    return (dir / name / "kurlo-pos-terminal").string();
  };
  // Created first as a folder, so folder("carpeta", nullptr) adds no file and the marker path
  // stays a directory.
  fs::create_directories(dir / "carpeta" / ".kurlo-installation");
  const std::string inst = (installation / "kurlo-pos-terminal").string();
  const std::string executables[] = {
      KURLO_BINARY_DIR "/kurlo-pos-terminal",  // the build tree's shell
      shell::updater::running_executable(),    // this test program, in the build tree too
      folder("copia", nullptr),                // no marker
      folder("otro", "otro-producto\n"),       // another product's marker
      folder("carpeta", nullptr),              // the marker is a folder
      inst + ".bak",                           // renamed
      inst + " (deleted)",                     // replaced or removed while running
      "inst/kurlo-pos-terminal",               // not a path the kernel gives
      "/kurlo-pos-terminal",                   // the root folder
      "",                                      // unknown
  };
  std::vector<std::pair<std::string, std::string>> cases;
  for (const auto& exe : executables)
    cases.emplace_back(exe,
                       exe.empty() ? "cannot update: the running executable is unknown" : not_installed(exe));
  ScopedTmpdir tmp(dir / "tmp");
  for (const auto& [exe, text] : cases) {
    // Each case gets a fresh state forced into Ready with 0.4.0, plus a kept package whose update
    // carries this case's executable.
    state = make_update_state("0.3.4");
    events.clear();
    auto e = env();
    e.settings.executable = exe;
    shell::updater::Update update;
    update.version = "0.4.0";
    update.settings = e.settings;
    {
      std::lock_guard lock(state->status_lock);
      state->record.status.state = UpdatePhase::Ready;
      state->record.status.available_version = "0.4.0";
    }
    {
      std::lock_guard lock(state->package_lock);
      state->pending_update = PendingUpdate{update, sealed_package(package)};
    }
    auto r = install_update_body(e);
    ASSERT_FALSE(r) << exe;
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(event_states(), (std::vector<std::string>{"installing", "error"})) << exe;
    EXPECT_EQ(status_snapshot(*state).error, text);
    EXPECT_FALSE(package_kept()) << exe;
  }
  // Checked once after all cases: no case left a package file, and the script never wrote its
  // marker.
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the package files were removed";
  EXPECT_FALSE(fs::exists(marker)) << "no installer ran";
}

// From the build tree's executable, a newer version must be refused before its package is
// requested. The check records the reason in its status with no line, and apply_update_body writes
// that same reason once to standard error.
TEST_F(InstallerTest, FromABuildTreeNoPackageIsFetchedOrStarted) {
  serve("0.4.0", *key, "0.4.0");
  auto e = env();
  e.settings.executable = KURLO_BINARY_DIR "/kurlo-pos-terminal";
  const std::string why = not_installed(e.settings.executable);
  ScopedTmpdir tmp(dir / "tmp");

  // The check shows why, as install_update would, without a line.
  testing::internal::CaptureStderr();
  check_and_download(e, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // `downloading` is still emitted while package_requests stays 0, so the refusal falls between
  // that event and the request.
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "error"}));
  auto s = status_snapshot(*state);
  EXPECT_EQ(s.error, why);
  EXPECT_FALSE(s.available_version);
  auto install = install_update_body(e);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "not_ready");

  // The one-step update says it in its one line.
  testing::internal::CaptureStderr();
  auto r = apply_update_body(e);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(false));
  EXPECT_EQ(err, "No se pudo actualizar desde " + e.endpoint + ": " + why + "\n");

  EXPECT_EQ(package_requests(), 0) << "nothing is fetched that could not be installed";
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  EXPECT_FALSE(fs::exists(marker));
}

// With nothing newer, apply_update_body answers false, emits no event and writes nothing, yet
// still records UpToDate with a `checked_at`.
TEST_F(UpdateFlowTest, ApplyUpdateWithNothingNewerRecordsUpToDateWithoutEvent) {
  start({{{"path", kManifestPath}, {"status", 204}}});
  testing::internal::CaptureStderr();
  auto r = apply_update_body(env());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json(false));
  EXPECT_TRUE(events.empty());
  auto s = status_snapshot(*state);
  EXPECT_EQ(s.state, UpdatePhase::UpToDate);
  EXPECT_TRUE(s.checked_at);
  EXPECT_FALSE(s.error);
}

// Every failing apply answers false with one standard error line led by the endpoint, and leaves
// the status Idle without `checked_at`.
TEST_F(UpdateFlowTest, ApplyUpdateFailuresAreOneLineAndFalse) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line_start;
  };
  // Shared by all cases. Each arrange rewrites `e.endpoint`, copying it from env() after serve so
  // it points at the freshly started server.
  auto e = env();
  const Case cases[] = {
      {"unreachable",
       [&] {
         // This case's empty `line_start` checks only the prefix up to the endpoint.
         e.endpoint = "https://updates.localhost:" + std::to_string(closed_port()) +
                      "/desktop/pos/{{target}}/latest.json";
       },
       ""},
      {"bad signature",
       [&] {
         serve("0.4.0", *other_key, "0.4.0");
         e.endpoint = env().endpoint;
       },
       ": the signature was made with key "},
      {"other version",
       [&] {
         serve("0.4.0", *key, "0.4.1");
         e.endpoint = env().endpoint;
       },
       ": the package is signed for `kurlo-pos-terminal 0.4.1 linux-x86_64`"},
      {"not found",
       [&] {
         serve("0.4.0", *key, "0.4.0", {{"status", 404}});
         e.endpoint = env().endpoint;
       },
       ": the download of "},
  };
  for (const auto& c : cases) {
    c.arrange();
    testing::internal::CaptureStderr();
    auto r = apply_update_body(e);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, Json(false)) << c.name;
    EXPECT_TRUE(err.starts_with("No se pudo actualizar desde " + e.endpoint + c.line_start))
        << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name;
    // The check's own signature message must not appear in apply's line.
    EXPECT_EQ(err.find("La firma no verificó"), std::string::npos) << c.name;
    auto s = status_snapshot(*state);
    EXPECT_EQ(s.state, UpdatePhase::Idle) << c.name;
    EXPECT_FALSE(s.checked_at) << c.name;
  }
  EXPECT_TRUE(events.empty());
}

// With TMPDIR naming a folder that does not exist, the installer file cannot be created. Apply
// answers false with that reason, and the phase stays Idle.
TEST_F(UpdateFlowTest, ApplyUpdateWhoseInstallerCannotStartIsOneLine) {
  serve("0.4.0", *key, "0.4.0");
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
  testing::internal::CaptureStderr();
  auto r = apply_update_body(env());
  std::string err = testing::internal::GetCapturedStderr();
  // Restored right after the call, so later tests see the original TMPDIR whatever the checks
  // below find.
  if (old_tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(*r, Json(false));
  EXPECT_TRUE(err.find(": could not create the installer file in ") != std::string::npos) << err;
  EXPECT_EQ(status_snapshot(*state).state, UpdatePhase::Idle);
}

}  // namespace
}  // namespace kurlo::updater
