// The application context: the compiled configuration, the permission check and the embedded
// assets, built once on the start-up thread and read-only afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"
  std::string to_string() const;
  static Result<SemVer> parse(std::string_view text);
  // Semantic-version precedence; the build part is ignored.
  friend int compare(const SemVer& a, const SemVer& b);
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // embedded page path
  double width = 800, height = 600;
  std::optional<std::pair<double, double>> min_size;
};

struct Config {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  Json plugins;  // keyed by plugin name
  // The web inspector and the engine's developer extras, for development builds only.
  bool devtools = false;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// One embedded file: brotli-compressed bytes, its media type, and for HTML pages the hashes of
// their inline scripts.
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
};

struct AssetTable {
  std::span<const Asset> files;
  // SHA-256 sources ("'sha256-...'") of every script of the front end.
  std::span<const std::string_view> script_hashes;
  // Per page path: the hashes of that page's inline scripts.
  std::span<const std::pair<std::string_view, std::span<const std::string_view>>> page_hashes;
  const Asset* find(std::string_view path) const;
};

// Where a call comes from, as the permission check sees it.
struct CallOrigin {
  std::string window_label;
  std::string frame_url;
  bool local = false;  // the frame is on the shell's own origin
};

// Answers whether a command may be called from that origin.
using AccessCheck = std::function<bool(std::string_view command, const CallOrigin& origin)>;
// Answers whether pages of that origin are admitted in that window at all (to some command).
using PageCheck = std::function<bool(const CallOrigin& origin)>;

struct Context {
  Config config;
  PackageInfo package;
  AccessCheck access;
  PageCheck admits_page;
  AssetTable assets;
  // RGBA, 32 x 32, rows from the top.
  std::span<const std::uint8_t> default_icon;
};

}  // namespace kurlo::shell
