/*
 * Builds the shell's compiled application configuration and package record from constants here and
 * from build settings. app_config fills in one window, the content security policy, the
 * development and front-end locations, the icons and the plugin settings. package_info repeats the
 * product name and version, and default_icon hands out the embedded icon bytes. Both records parse
 * the package version on every call, so an unparsable version throws std::runtime_error from
 * either.
 */
#include <stdexcept>
#include <string>

#include "build_settings.hpp"
#include "config/config.hpp"
#include "config/icon_data.hpp"

namespace kurlo::config {
namespace {

constexpr const char* kProductName = "Tendalo";
constexpr const char* kIdentifier = "com.kurlo.pos-terminal";

// Each directive and its sources; the command channel addresses are the framework's own.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; frame-src 'none'; "
    "object-src 'none'; base-uri 'self'; form-action 'none'";

shell::SemVer version() {
  auto v = shell::SemVer::parse(kPackageVersion);
  // The parser's error text is appended to the thrown message.
  if (!v) throw std::runtime_error("invalid package version: " + v.error());
  return *v;
}

}  // namespace

shell::Config app_config() {
  shell::Config c;
  c.product_name = kProductName;
  c.version = version();
  c.identifier = kIdentifier;
  // One window, labelled main, opens index.html at 1024 by 768 and cannot be resized below 800 by
  // 600.
  c.windows.push_back(shell::WindowConfig{.label = "main",
                                          .title = kProductName,
                                          .url = "index.html",
                                          .width = 1024,
                                          .height = 768,
                                          .min_size = std::pair{800.0, 600.0}});
  c.csp = kContentSecurityPolicy;
  c.dev_url = "http://localhost:3009/";
  c.frontend_dist = "../out";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  c.plugins = Json::object();
  c.plugins["shell"] = Json{{"open", true}};
  // The updater takes its public key from build settings and, under a windows key, a passive
  // install mode.
  c.plugins["updater"] = Json{{"pubkey", kUpdatePubkey}, {"windows", Json{{"installMode", "passive"}}}};
  c.devtools = kDevtools;
  return c;
}

shell::PackageInfo package_info() {
  return shell::PackageInfo{.name = kProductName,
                            .version = version(),
                            .authors = "Kurlo Sistemas",
                            .description = "POS terminal with ESC/POS thermal printing",
                            .crate_name = "kurlo-pos-terminal"};
}

std::span<const std::uint8_t> default_icon() { return kDefaultIcon; }

}  // namespace kurlo::config
