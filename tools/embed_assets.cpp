// Build step: turns the front end's build output into the embedded asset table. Every file is
// brotli-compressed; every ".js" file is hashed for the pages' script policy; inline scripts of
// each HTML page are hashed for that page; style elements get the style nonce placeholder.
//
// usage: embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_placeholders.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string mime_of(const std::string& key) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".map", "application/json"},
      {".txt", "text/plain"},       {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"},     {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".wasm", "application/wasm"}};
  auto ext = fs::path(key).extension().string();
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Gives every <style> element the nonce placeholder.
std::string mark_styles(const std::string& html) {
  static const std::regex style_open(R"(<style(?![^>]*\bnonce=)([\s>]))", std::regex::icase);
  return std::regex_replace(html, style_open,
                            std::string("<style nonce=\"") + kurlo::shell::kStyleNoncePlaceholder + "\"$1");
}

// Hashes the text of every inline <script> element (one without a src attribute), in order.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  static const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  static const std::regex has_src(R"(\bsrc\s*=)", std::regex::icase);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    if (std::regex_search((*it)[1].str(), has_src)) continue;
    out.push_back(sha256_source((*it)[2].str()));
  }
  return out;
}

std::string c_bytes(const std::string& data) {
  std::string out;
  out.reserve(data.size() * 5);
  char buf[8];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(data[i]));
    out += buf;
    if (i % 32 == 31) out += '\n';
  }
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <dist folder> <output.cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  fs::path dist = argv[1];
  if (!fs::is_regular_file(dist / "index.html")) {
    std::cerr << "embed_assets: " << (dist / "index.html") << " is missing; build the web front end first\n";
    return 1;
  }

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file())
      files.emplace_back("/" + fs::relative(e.path(), dist).generic_string(), e.path());
  std::sort(files.begin(), files.end());

  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::map<std::string, size_t> stream_of_content;  // identical files share one stream
  std::vector<std::string> streams;
  std::vector<std::pair<std::string, size_t>> entries;

  for (const auto& [key, path] : files) {
    std::string text = read_file(path);
    if (key.ends_with(".js")) global_hashes.push_back(sha256_source(text));
    if (key.ends_with(".html")) {
      page_hashes[key] = inline_script_hashes(text);
      text = mark_styles(text);
    }
    auto [it, inserted] = stream_of_content.try_emplace(text, streams.size());
    if (inserted) streams.push_back(compress(text));
    entries.emplace_back(key, it->second);
  }

  std::ofstream out(argv[2], std::ios::binary);
  out << "// Generated by tools/embed_assets from the web front end's build output. Do not edit.\n"
      << "#include <array>\n#include <cstdint>\n#include <string_view>\n#include <utility>\n#include <span>\n"
      << "#include \"shell/context.hpp\"\n\nnamespace {\n";
  for (size_t i = 0; i < streams.size(); ++i)
    out << "const std::uint8_t stream_" << i << "[] = {\n" << c_bytes(streams[i]) << "};\n";
  out << "const kurlo::shell::Asset assets[] = {\n";
  for (const auto& [key, stream] : entries)
    out << "  {" << c_string(key) << ", " << c_string(mime_of(key)) << ", {stream_" << stream
        << ", sizeof stream_" << stream << "}},\n";
  out << "};\nconst std::string_view global_hashes[] = {\n";
  for (const auto& h : global_hashes) out << "  " << c_string(h) << ",\n";
  if (global_hashes.empty()) out << "  \"\",\n";
  out << "};\n";
  size_t n = 0;
  for (const auto& [page, hashes] : page_hashes) {
    out << "const std::string_view page_hashes_" << n++ << "[] = {";
    for (const auto& h : hashes) out << c_string(h) << ", ";
    if (hashes.empty()) out << "\"\"";
    out << "};\n";
  }
  out << "const std::pair<std::string_view, std::span<const std::string_view>> pages[] = {\n";
  n = 0;
  for (const auto& [page, hashes] : page_hashes) {
    out << "  {" << c_string(page) << ", std::span<const std::string_view>(page_hashes_" << n++ << ", "
        << hashes.size() << ")},\n";
  }
  out << "};\n}  // namespace\n\nnamespace kurlo::config {\n"
      << "kurlo::shell::AssetTable asset_table() {\n"
      << "  return {std::span<const kurlo::shell::Asset>(assets), std::span<const "
         "std::string_view>(global_hashes, "
      << global_hashes.size() << "), std::span(pages)};\n}\n}  // namespace kurlo::config\n";
  std::cout << "embedded " << entries.size() << " files in " << streams.size() << " streams, "
            << global_hashes.size() << " script hashes\n";
  return 0;
}
