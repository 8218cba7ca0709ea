// The updater plugin: finds a newer release in a JSON manifest, streams its package into a private
// file, checks the package's minisign signature against the configured public key and installs it
// by starting the package (a self-contained installer) detached, then ending this process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "common/unique_fd.hpp"
#include "shell/context.hpp"

namespace kurlo::shell {
class App;
}

namespace kurlo::shell::updater {

// The name of this build's platform in manifests and endpoint addresses.
inline constexpr std::string_view kTarget = "linux-x86_64";
inline constexpr std::string_view kTargetPlaceholder = "{{target}}";

struct Settings {
  // Base64 text of a minisign public-key file.
  std::string pubkey;
  // Handed to the installer as "--mode <installMode>".
  std::string install_mode = "passive";
  // Names the product in the trusted comment of a release signature.
  std::string package_name;
  SemVer current_version;
  // The running executable as the kernel names it; an update replaces the installation holding it.
  std::string executable;
};

// The plugin's settings from the compiled configuration ("updater" plugin entry) and the package
// information.
Settings settings_from(const App& app);
Settings settings_from(const Context& context);

enum class ErrorKind {
  // The package, its key or its signature was rejected by the verifier.
  SignatureNotVerified,
  // The signature is genuine but names another release than the announced one.
  SignedForOtherVersion,
  // The running executable is not in an installation that an update could replace.
  NotInstallable,
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  const std::string& to_string() const { return text; }
};

// A release that the manifest announces and that is newer than the running version.
struct Update {
  std::string version;  // normalised semantic-version text
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;
  std::string download_url;
  std::string signature;  // base64 text of a minisign signature file
  // Whole-transfer time-out of the download; zero waits without limit.
  std::chrono::milliseconds timeout{0};
  Settings settings;
};

class Updater {
 public:
  // Fetches the manifest and answers the update it announces, or nothing (HTTP 204, or no newer
  // version). The first endpoint that answers decides.
  Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  Settings settings_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_{0};
};

class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Settings settings) : settings_(std::move(settings)) {}
  static UpdaterBuilder for_app(const App& app) { return UpdaterBuilder(settings_from(app)); }

  // Every endpoint must be an absolute https address ("{{target}}" is filled in when fetching).
  Status endpoints(std::vector<std::string> urls);
  UpdaterBuilder& timeout(std::chrono::milliseconds t) {
    timeout_ = t;
    return *this;
  }
  Result<Updater> build() const;

 private:
  Settings settings_;
  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_{0};
};

// The manifest body of one endpoint, read for the running version: nothing when it announces no
// newer release.
Result<std::optional<Update>> read_manifest(const Json& manifest, const Settings& settings);

// A package in a file of its own in the temporary folder ($TMPDIR, else /tmp), readable and
// writable by this user only and without a name where the file system allows; it becomes startable
// only when sealed and named. Removed when dropped, unless released to the program started from it.
class PackageFile {
 public:
  static std::expected<PackageFile, Error> create();
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  std::expected<void, Error> append(std::span<const std::uint8_t> bytes);
  // Runs `check` over what was written, read back from the file.
  std::expected<void, Error> check_contents(
      const std::function<std::expected<void, Error>(std::span<const std::uint8_t>)>& check) const;
  // Flushes the file and lets this user run it.
  std::expected<void, Error> seal();
  // Gives the file a fresh name in its folder and closes it, ready to be started; answers the path.
  std::expected<std::string, Error> name();
  // Leaves the named file where it is; the program started from it removes it.
  void release();

 private:
  PackageFile(std::string folder, std::string path, UniqueFd fd)
      : folder_(std::move(folder)), path_(std::move(path)), fd_(std::move(fd)) {}
  void remove();
  std::string shown() const;
  std::string folder_;
  std::string path_;  // empty while unnamed
  UniqueFd fd_;
};

// Streams the package into a PackageFile, verifies what was written and seals it. Fetches nothing
// when the running executable is not in an installation the update could replace.
std::expected<PackageFile, Error> download(const Update& update);

// Verifies package bytes against the update's signature and release.
std::expected<void, Error> verify_package(const Update& update, std::span<const std::uint8_t> bytes);

// The trusted comment with which a release package must be signed.
std::string expected_trusted_comment(std::string_view package_name, std::string_view version,
                                     std::string_view target);

// Minisign verification of `data` with a base64 public-key file and a base64 signature file;
// answers the signature's trusted comment.
std::expected<std::string, Error> verify_minisign(std::span<const std::uint8_t> data,
                                                  std::string_view pubkey_base64,
                                                  std::string_view signature_base64);

// Written by the installer at the top of every folder it installs; its first line names the product.
inline constexpr std::string_view kInstallationMarker = ".kurlo-installation";

// This process's executable, from /proc/self/exe; empty when the kernel does not say.
std::string running_executable();

// The folder of the installation made by the installer that holds `executable` (an absolute path)
// at its top, or an error when there is none (a build tree, a copy, a renamed or deleted file).
std::expected<std::string, Error> installation_folder(std::string_view executable,
                                                      std::string_view package_name);

// Starts the sealed package detached with the install mode for the installation that holds the
// settings' executable, and ends this process with exit code 0. Returns only on failure, the file
// removed; outside an installation it starts nothing.
std::expected<void, Error> install(const Update& update, PackageFile package);

// Starts the sealed package as the installer for the installation in `prefix` and answers once it
// runs, without ending this process.
std::expected<void, Error> launch_installer(PackageFile package, std::string_view install_mode,
                                            std::string_view prefix);

std::expected<void, Error> download_and_install(const Update& update);

}  // namespace kurlo::shell::updater
