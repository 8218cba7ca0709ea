/*
 * Serves the shell's embedded, Brotli-compressed files. serve_local_asset turns a request path
 * into several candidate keys, looks each up in the AssetTable, and decompresses the first one
 * that exists. For an HTML page with a configured policy, it parses the policy into directives and
 * swaps each nonce placeholder in the body for a fresh random number. It then widens script-src
 * and style-src with those nonces and the table's script hashes, and writes the policy back as a
 * header. Every response is decompressed and given new nonces again; nothing is cached between
 * calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <format>

#include "shell/asset_placeholders.hpp"

namespace kurlo::shell {

// Linear scan in table order, so for a duplicated path only the first entry is ever answered.
const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& a : files)
    if (a.path == path) return &a;
  return nullptr;
}

namespace {

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once; it stops on success, error, or
  // a decoder wanting more input than the stream holds, and all but success answer nullopt.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[1 << 16];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only what this pass wrote: the 64 KiB buffer minus what the decoder left unused.
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Decodes %XX in either hex case; a percent not followed by two hex digits stays literal, so "%zz"
// stays "%zz" while "%41b" becomes "Ab".
std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Bytes that are not valid UTF-8 become U+FFFD.
std::string valid_utf8(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4;
    // continuation bytes and F8 and above give 0 and fail.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    // C0 and C1 leads could only encode overlong ASCII.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned char c1 = s[i + 1];
      // E0 below A0 is overlong; ED with A0 or above would encode a UTF-16 surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char c1 = s[i + 1];
      // F0 below 90 is overlong; F4 90 and above, or any lead past F4, lies beyond U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      // Each rejected byte yields one U+FFFD and scanning resumes at the next byte, so a cut-off
      // E2 82 becomes two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ';' and then on spaces only: the first word names a directive, the rest are its
// sources, so "script-src 'self'; img-src *" gives two directives; empty parts are dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    size_t p = 0;
    while (p < part.size()) {
      while (p < part.size() && part[p] == ' ') ++p;
      size_t q = p;
      while (q < part.size() && part[q] != ' ') ++q;
      if (q > p) {
        if (d.name.empty()) {
          d.name = std::string(part.substr(p, q - p));
        } else {
          d.sources.emplace_back(part.substr(p, q - p));
        }
      }
      p = q;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

void widen(std::vector<Directive>& policy, const std::string& name, const std::vector<std::string>& nonces,
           const std::vector<std::string>& hashes) {
  // With nothing to add the directive is left as configured, and no 'self' is inserted.
  if (nonces.empty() && hashes.empty()) return;
  // Only the first directive of that name is widened; an absent one is appended at the end.
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back(Directive{name, {}});
    it = std::prev(policy.end());
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.push_back("'self'");
  for (const auto& n : nonces) it->sources.push_back(std::format("'nonce-{}'", n));
  for (const auto& h : hashes) it->sources.push_back(h);
}

}  // namespace

// Each occurrence gets its own 64-bit libsodium random number in decimal; searching resumes after
// the inserted digits.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::uint64_t n = 0;
    randombytes_buf(&n, sizeof n);
    auto text = std::to_string(n);
    page.replace(pos, placeholder.size(), text);
    pos += text.size();
    nonces.push_back(std::move(text));
  }
  return nonces;
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
  const Asset* a = table.find(key);
  if (!a) return std::nullopt;
  return decompress(a->brotli);
}

std::vector<std::string> page_csp_hashes(const AssetTable& table, std::string_view key) {
  // Global hashes come first, then those of every page_hashes entry whose page equals the key
  // exactly.
  std::vector<std::string> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& [page, hashes] : table.page_hashes)
    if (page == key) out.insert(out.end(), hashes.begin(), hashes.end());
  return out;
}

std::optional<ServedAsset> serve_local_asset(const AssetTable& table, const std::string& configured_csp,
                                             std::string_view request_path) {
  std::string_view raw = request_path;
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" resolve alike, and "/"
  // becomes the empty path that maps to index.html.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = valid_utf8(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Tried in order: for "pos" the keys are "/pos", "/pos.html", "/pos/index.html", then
  // "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    const Asset* a = table.find(key);
    if (!a) continue;
    auto body = decompress(a->brotli);
    // A damaged stream ends the request rather than falling through to the next candidate.
    if (!body) return std::nullopt;
    ServedAsset served{key, std::string(a->mime), std::move(*body), std::nullopt};
    if (key.ends_with(".html") && !configured_csp.empty()) {
      auto policy = parse_policy(configured_csp);
      auto hashes = page_csp_hashes(table, key);
      // The script nonces come from the body before the style placeholders are replaced;
      // script-src also gets the hashes, style-src only nonces.
      auto script_nonces = replace_nonces(served.body, kScriptNoncePlaceholder);
      widen(policy, "script-src", script_nonces, hashes);
      auto style_nonces = replace_nonces(served.body, kStyleNoncePlaceholder);
      widen(policy, "style-src", style_nonces, {});
      std::string header;
      // Written back as "name src src; name src" in parsed order, with appended directives last.
      for (const auto& d : policy) {
        if (!header.empty()) header += "; ";
        header += d.name;
        for (const auto& s : d.sources) header += " " + s;
      }
      served.csp = std::move(header);
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace kurlo::shell
