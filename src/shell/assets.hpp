// The asset server of the shell's local origin: embedded files, and for each HTML page a content
// security policy widened by the front end's script hashes and fresh per-response nonces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace kurlo::shell {

struct ServedAsset {
  std::string key;
  std::string mime;
  std::string body;
  std::optional<std::string> csp;
};

// The decompressed bytes of the entry with that key ("/index.html"), decompressed anew each call.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);
// The global script hashes followed by the page's own.
std::vector<std::string> page_csp_hashes(const AssetTable& table, std::string_view key);
// Answers the request path (as sent, percent-encoded); every path resolves, falling back to the
// pairing page. Answers nothing only when the table lacks "/index.html" or a stream is damaged.
std::optional<ServedAsset> serve_local_asset(const AssetTable& table, const std::string& configured_csp,
                                             std::string_view request_path);

// Replaces each placeholder occurrence by its own fresh nonce; answers the nonces in page order.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder);

}  // namespace kurlo::shell
