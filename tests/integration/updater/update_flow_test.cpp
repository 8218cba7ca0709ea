// The update check, download, install and one-step update against a loopback HTTPS update server,
// with packages signed at test time by the real `minisign`.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/https_server.hpp"
#include "support/minisign_key.hpp"
#include "updater/updater.hpp"

namespace kurlo::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kManifestPath = "/desktop/pos/linux-x86_64/latest.json";
constexpr std::string_view kPackagePath = "/paquetes/kurlo-pos-terminal-0.4.0.run";

std::uint16_t closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string comment_for(std::string_view version) {
  return "kurlo-pos-terminal " + std::string(version) + " linux-x86_64";
}

// TMPDIR, where the updater writes the package, for one test.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& path) {
    fs::create_directories(path);
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

std::string not_installed(const std::string& executable) {
  return "cannot update " + executable + ": it is not in an installation made by the installer";
}

// A package file as a verified download leaves it.
shell::updater::PackageFile sealed_package(std::string_view content) {
  auto file = shell::updater::PackageFile::create();
  if (!file) throw std::runtime_error(file.error().text);
  if (auto ok = file->append({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}); !ok)
    throw std::runtime_error(ok.error().text);
  if (auto ok = file->seal(); !ok) throw std::runtime_error(ok.error().text);
  return std::move(*file);
}

// This process's open files in `folder`, named or not, as /proc/self/fd paths.
std::vector<fs::path> open_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) out.push_back(entry.path());
  }
  return out;
}

// The package as kept for install_update.
std::string kept_bytes(const PendingUpdate& pending) {
  std::string out;
  auto ok = pending.package.check_contents([&](std::span<const std::uint8_t> bytes) {
    out.assign(bytes.begin(), bytes.end());
    return std::expected<void, shell::updater::Error>{};
  });
  if (!ok) throw std::runtime_error(ok.error().text);
  return out;
}

// Polls `ready` until it holds or a generous bound passes.
bool wait_until(const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = new test::MinisignKey();
    other_key = new test::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key;
    delete other_key;
  }

  UpdateFlowTest() {
    char tmpl[] = "/tmp/kurlo-update-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    state->clock.monotonic = [this] { return mono; };
    package = "#!/bin/sh\n# paquete de prueba\n";
    // The shell under test runs from a folder laid out as the installer lays it out.
    installation = dir / "inst";
    fs::create_directories(installation);
    test::write_file(installation / "kurlo-pos-terminal", "#!/bin/sh\n");
    test::write_file(installation / ".kurlo-installation", "kurlo-pos-terminal\n");
  }
  ~UpdateFlowTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The update server announces `version`; the package server holds the package signed by
  // `signer` for `signed_version`.
  void serve(std::string version, const test::MinisignKey& signer, std::string signed_version,
             Json package_answer = Json::object()) {
    if (!package_answer.contains("status") && !package_answer.contains("body"))
      package_answer["body_base64"] = test::base64_encode(package);
    package_answer["path"] = kPackagePath;
    package_server = std::make_unique<test::HttpsServer>(Json{{"routes", {package_answer}}});
    Json manifest = {{"version", version},
                     {"notes", "Notas"},
                     {"pub_date", "2024-03-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", package_server->base_url("updates.localhost") + std::string(kPackagePath)},
                         {"signature", signer.sign_base64(package, comment_for(signed_version))}}}}}};
    start({{{"path", kManifestPath}, {"json", manifest}}});
  }
  void start(Json routes) { server = std::make_unique<test::HttpsServer>(Json{{"routes", routes}}); }
  std::string base() const { return server->base_url("updates.localhost"); }

  UpdateEnv env() {
    shell::updater::Settings s;
    s.pubkey = key->pubkey_base64();
    s.package_name = "kurlo-pos-terminal";
    s.current_version = *shell::SemVer::parse("0.3.4");
    s.executable = (installation / "kurlo-pos-terminal").string();
    UpdateEnv e{*state, s,
                (server ? base() : std::string("https://updates.localhost:1")) +
                    "/desktop/pos/{{target}}/latest.json"};
    e.emit = [this] { events.push_back(status_snapshot(*state).to_json()); };
    return e;
  }
  std::vector<std::string> event_states() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["state"]);
    return out;
  }
  int manifest_requests() const { return static_cast<int>(server->requests().size()); }
  int package_requests() const { return static_cast<int>(package_server->requests().size()); }
  bool package_kept() {
    std::lock_guard lock(state->package_lock);
    return state->pending_update.has_value();
  }

  static test::MinisignKey* key;
  static test::MinisignKey* other_key;
  fs::path dir, installation;
  std::string package;
  std::unique_ptr<test::HttpsServer> server, package_server;
  std::shared_ptr<UpdateState> state = make_update_state("0.3.4");
  std::chrono::steady_clock::time_point mono{100h};
  std::vector<Json> events;
};
test::MinisignKey* UpdateFlowTest::key = nullptr;
test::MinisignKey* UpdateFlowTest::other_key = nullptr;

TEST_F(UpdateFlowTest, NoContentMeansUpToDateAndDropsAKeptPackage) {
  start({{{"path", kManifestPath}, {"status", 204}}});
  ScopedTmpdir tmp(dir / "tmp");
  {
    std::lock_guard lock(state->package_lock);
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
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // "{{target}}" was filled in by the plugin.
  EXPECT_EQ(server->requests().at(0)["path"], kManifestPath);
}

TEST_F(UpdateFlowTest, SameVersionAnnouncedIsUpToDate) {
  serve("0.3.4", *key, "0.3.4");
  check_and_download(env(), true);
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "up-to-date"}));
  EXPECT_EQ(package_requests(), 0);
}

TEST_F(UpdateFlowTest, NewerVersionIsDownloadedVerifiedAndKeptReady) {
  serve("0.4.0", *key, "0.4.0");
  testing::internal::CaptureStderr();
  check_and_download(env(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(event_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(events[1]["availableVersion"], "0.4.0");
  EXPECT_EQ(events[2].dump(), status_snapshot(*state).to_json().dump());
  EXPECT_EQ(events[2]["availableVersion"], "0.4.0");
  EXPECT_EQ(events[2]["kind"], "shell");
  std::lock_guard lock(state->package_lock);
  ASSERT_TRUE(state->pending_update);
  EXPECT_EQ(kept_bytes(*state->pending_update), package);
  EXPECT_EQ(state->pending_update->update.version, "0.4.0");
}

TEST_F(UpdateFlowTest, SameVersionFoundAgainWhileReadyIsNotDownloadedAgain) {
  serve("0.4.0", *key, "0.4.0");
  check_and_download(env(), true);
  ASSERT_EQ(status_snapshot(*state).state, UpdatePhase::Ready);
  events.clear();
  check_and_download(env(), true);
  EXPECT_EQ(event_states(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(package_requests(), 1);
  EXPECT_TRUE(package_kept());
}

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

TEST_F(UpdateFlowTest, DownloadCutOffOrRefusedRestoresThePhaseWithOneLine) {
  const Json answers[] = {
      {{"body_base64", test::base64_encode(package)}, {"body_bytes", 5}, {"stall", 0}},
      {{"status", 404}, {"body", "no"}},
  };
  for (const auto& answer : answers) {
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
  constexpr std::size_t kFirstPart = 64 * 1024;
  const fs::path resume = dir / "resume";
  ScopedTmpdir tmp(dir / "tmp");
  serve("0.4.0", *key, "0.4.0",
        {{"body_base64", test::base64_encode(package)},
         {"body_bytes", kFirstPart},
         {"resume_file", resume.string()},
         {"stall", 120}});

  std::thread run([&] { check_and_download(env(), true); });
  fs::path partial;
  bool seen = wait_until([&] {
    auto files = open_files_in(dir / "tmp");
    std::error_code ec;
    if (files.size() != 1 || fs::file_size(files[0], ec) < kFirstPart || ec) return false;
    partial = files[0];
    return true;
  });
  struct stat then {};
  if (seen) ::stat(partial.c_str(), &then);
  bool named_then = seen && !fs::is_empty(dir / "tmp");
  UpdatePhase phase_then = status_snapshot(*state).state;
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
  EXPECT_EQ(now.st_ino, then.st_ino);
  EXPECT_EQ(static_cast<std::size_t>(now.st_size), package.size());
  EXPECT_EQ(now.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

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
  EXPECT_EQ(next_delay(status_snapshot(*state), std::chrono::system_clock::now()), kRetryInterval);
}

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
    EXPECT_EQ(status_snapshot(*state), before);
  }
  EXPECT_TRUE(events.empty());
}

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

  events.clear();
  auto again = install_update_body(env());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "not_ready");
  EXPECT_TRUE(events.empty());
}

class InstallerTest : public UpdateFlowTest {
 protected:
  InstallerTest() {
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
  std::string wait_for_marker() {
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    return test::read_file(marker);
  }
  fs::path marker;
};

TEST_F(InstallerTest, ReadyPackageStartsDetachedInPassiveModeForItsInstallationAndTheShellExitsWithZero) {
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
  for (int i = 0; i < 100 && !fs::is_empty(dir / "tmp"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the installer removed itself";
}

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

TEST_F(InstallerTest, OutsideAnInstallationInstallUpdateFailsWritingAndStartingNothing) {
  auto folder = [&](const std::string& name, const char* marker_text) {
    fs::create_directories(dir / name);
    test::write_file(dir / name / "kurlo-pos-terminal", "#!/bin/sh\n");
    if (marker_text) test::write_file(dir / name / ".kurlo-installation", marker_text);
    return (dir / name / "kurlo-pos-terminal").string();
  };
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
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the package files were removed";
  EXPECT_FALSE(fs::exists(marker)) << "no installer ran";
}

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

TEST_F(UpdateFlowTest, ApplyUpdateFailuresAreOneLineAndFalse) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line_start;
  };
  auto e = env();
  const Case cases[] = {
      {"unreachable",
       [&] {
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
    EXPECT_EQ(err.find("La firma no verificó"), std::string::npos) << c.name;
    auto s = status_snapshot(*state);
    EXPECT_EQ(s.state, UpdatePhase::Idle) << c.name;
    EXPECT_FALSE(s.checked_at) << c.name;
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(UpdateFlowTest, ApplyUpdateWhoseInstallerCannotStartIsOneLine) {
  serve("0.4.0", *key, "0.4.0");
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
  testing::internal::CaptureStderr();
  auto r = apply_update_body(env());
  std::string err = testing::internal::GetCapturedStderr();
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
