// The fixture of the update flow tests: a loopback HTTPS update server and package server, minisign
// keys made at test time, and the updater's state and environment pointed at them.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.hpp"
#include "support/minisign_key.hpp"
#include "updater/updater.hpp"

namespace kurlo::updater::flow_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The route of the update manifest on the update server.
inline constexpr std::string_view kManifestPath = "/desktop/pos/linux-x86_64/latest.json";
// The route of the package on the package server.
inline constexpr std::string_view kPackagePath = "/paquetes/kurlo-pos-terminal-0.4.0.run";

// Binding to port 0 lets the kernel pick a free loopback port; closing the socket then leaves a
// port that nothing is listening on.
inline std::uint16_t closed_port() {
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

// The signature comment for a version, such as "kurlo-pos-terminal 0.4.0 linux-x86_64".
inline std::string comment_for(std::string_view version) {
  return "kurlo-pos-terminal " + std::string(version) + " linux-x86_64";
}

// TMPDIR, where the updater writes the package, for one test.
class ScopedTmpdir {
 public:
  // Saves any earlier TMPDIR value so the destructor can put it back.
  explicit ScopedTmpdir(const fs::path& path) {
    fs::create_directories(path);
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", path.c_str(), 1);
  }
  // Restores the saved value, or unsets TMPDIR if it was not set before.
  ~ScopedTmpdir() {
    if (saved_)
      ::setenv("TMPDIR", saved_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

// The error the updater gives for an executable whose folder lacks the installer's mark.
inline std::string not_installed(const std::string& executable) {
  return "cannot update " + executable + ": it is not in an installation made by the installer";
}

// A package file as a verified download leaves it.
inline shell::updater::PackageFile sealed_package(std::string_view content) {
  // Each failure is thrown as a runtime_error carrying the updater's error text, so a broken setup
  // shows its cause.
  auto file = shell::updater::PackageFile::create();
  if (!file) throw std::runtime_error(file.error().text);
  if (auto ok = file->append({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}); !ok)
    throw std::runtime_error(ok.error().text);
  if (auto ok = file->seal(); !ok) throw std::runtime_error(ok.error().text);
  return std::move(*file);
}

// This process's open files in `folder`, named or not, as /proc/self/fd paths.
inline std::vector<fs::path> open_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Each entry in /proc/self/fd is a link to what the descriptor has open; links that cannot be
  // read are skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    // The trailing "/" keeps a sibling folder that shares the name as a prefix from matching.
    if (!ec && target.string().starts_with(folder.string() + "/")) out.push_back(entry.path());
  }
  return out;
}

// The package as kept for install_update.
inline std::string kept_bytes(const PendingUpdate& pending) {
  std::string out;
  // The callback copies the bytes out and returns success, so check_contents fails only on its own
  // check.
  auto ok = pending.package.check_contents([&](std::span<const std::uint8_t> bytes) {
    out.assign(bytes.begin(), bytes.end());
    return std::expected<void, shell::updater::Error>{};
  });
  if (!ok) throw std::runtime_error(ok.error().text);
  return out;
}

// Polls `ready` until it holds or a generous bound passes.
inline bool wait_until(const std::function<bool()>& ready) {
  // The 60-second bound only ends a hang; the loop polls every 10 ms.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite; other_key signs packages the updater must reject.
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
    // The updater's monotonic clock reads the mono field, so a test moves time by changing mono.
    state->clock.monotonic = [this] { return mono; };
    package = "#!/bin/sh\n# paquete de prueba\n";
    // The shell under test runs from a folder laid out as the installer lays it out.
    installation = dir / "inst";
    fs::create_directories(installation);
    // An installation laid out the way the installer lays it out, with the mark file naming the
    // package.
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
    // Unless the caller gives a status or a body, the package server answers with the test
    // package, base64-encoded.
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
  // The server's URL, with the host updates.localhost.
  std::string base() const { return server->base_url("updates.localhost"); }

  // The updater's settings: key's public key, current version 0.3.4, and the executable inside the
  // test installation.
  UpdateEnv env() {
    shell::updater::Settings s;
    s.pubkey = key->pubkey_base64();
    s.package_name = "kurlo-pos-terminal";
    s.current_version = *shell::SemVer::parse("0.3.4");
    s.executable = (installation / "kurlo-pos-terminal").string();
    // With no update server started, the manifest URL points at port 1 instead.
    UpdateEnv e{*state, s,
                (server ? base() : std::string("https://updates.localhost:1")) +
                    "/desktop/pos/{{target}}/latest.json"};
    // Each status emit is recorded as a JSON snapshot of the shared state.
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
  // pending_update is read under package_lock.
  bool package_kept() {
    std::lock_guard lock(state->package_lock);
    return state->pending_update.has_value();
  }

  inline static test::MinisignKey* key = nullptr;
  inline static test::MinisignKey* other_key = nullptr;
  fs::path dir, installation;
  std::string package;
  std::unique_ptr<test::HttpsServer> server, package_server;
  // The shared state starts at version 0.3.4, the same as current_version in env().
  std::shared_ptr<UpdateState> state = make_update_state("0.3.4");
  std::chrono::steady_clock::time_point mono{100h};
  std::vector<Json> events;
};

}  // namespace kurlo::updater::flow_test
