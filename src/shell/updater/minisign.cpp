// Minisign signatures: a public-key file ("untrusted comment: ..." then base64 of the algorithm
// "Ed", the 8-byte key id and the Ed25519 key) and a signature file (untrusted comment, base64 of
// the algorithm "Ed" or "ED", the key id and the signature, "trusted comment: ...", base64 of the
// global signature over signature and trusted comment). "ED" signs the BLAKE2b-512 hash of the data.
#include <sodium.h>

#include <array>
#include <cstdio>
#include <optional>
#include <vector>

#include "shell/updater/updater.hpp"

namespace kurlo::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

// Each refusal to accept a key or signature is reported with this kind, while malformed
// configuration uses ErrorKind::Other.
Error not_verified(std::string text) { return Error{ErrorKind::SignatureNotVerified, std::move(text)}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Every 4 base64 characters give 3 bytes, and 3 more bytes leave room for padding. A 56-character
// key line fills 42 of the 45 bytes. Text that is only partly consumed is refused.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Because the loop stops on empty text, a trailing newline adds no empty line: "a\nb\n" gives "a"
// and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Key ids print as the little-endian number in upper-case hex, all 16 digits (minisign itself
// drops leading zeros).
std::string key_id_text(const std::uint8_t* id) {
  std::string s;
  char buf[3];
  // Bytes are printed from index 7 down to 0, so id bytes 01 00 00 00 00 00 00 00 print as
  // 0000000000000001.
  for (std::size_t i = kKeyIdBytes; i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    s += buf;
  }
  return s;
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdBytes> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
};

// Only the first two lines are read. The decoded key must be exactly 2 + 8 + 32 = 42 bytes.
std::expected<PublicKey, Error> read_public_key(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(not_verified("the public key is not a minisign public-key file"));
  auto raw = base64_decode(trim(lines[1]));
  if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return std::unexpected(not_verified("the public key line is not a minisign key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(not_verified("the public key uses an unsupported algorithm"));
  PublicKey pk;
  std::copy_n(raw->begin() + 2, kKeyIdBytes, pk.id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES, pk.key.begin());
  return pk;
}

}  // namespace

std::expected<std::string, Error> verify_minisign(std::span<const std::uint8_t> data,
                                                  std::string_view pubkey_base64,
                                                  std::string_view signature_base64) {
  // sodium_init returns 1 when already started, which is also success.
  if (sodium_init() < 0)
    return std::unexpected(Error{ErrorKind::Other, "the signature library did not start"});

  // Each configured value is base64 of a whole minisign file, whose own key or signature line is
  // base64 again and is decoded in the functions below.
  auto key_file = base64_decode(trim(pubkey_base64));
  if (!key_file) return std::unexpected(Error{ErrorKind::Other, "the update public key is not valid base64"});
  auto sig_file = base64_decode(trim(signature_base64));
  if (!sig_file) return std::unexpected(Error{ErrorKind::Other, "the package signature is not valid base64"});

  auto pk =
      read_public_key(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (!pk) return std::unexpected(pk.error());

  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(not_verified("the signature is not a minisign signature file"));
  auto sig = base64_decode(trim(lines[1]));
  // 2 algorithm bytes + 8 id bytes + a 64-byte Ed25519 signature = 74 bytes.
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES)
    return std::unexpected(not_verified("the signature line is not a minisign signature"));
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(not_verified("the trusted comment's signature is not a minisign signature"));

  bool prehashed = false;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    prehashed = true;
  else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd'))
    return std::unexpected(not_verified("the signature uses an unsupported algorithm"));

  const std::uint8_t* sig_id = sig->data() + 2;
  // The ids are compared before any verification, so a key mismatch is reported with both ids
  // rather than as a bad signature.
  if (!std::equal(pk->id.begin(), pk->id.end(), sig_id))
    return std::unexpected(not_verified("the signature was made with key " + key_id_text(sig_id) +
                                        ", not with the configured key " + key_id_text(pk->id.data())));
  const std::uint8_t* signature = sig->data() + 2 + kKeyIdBytes;

  int rc;
  if (prehashed) {
    // crypto_generichash is BLAKE2b; with the 64-byte maximum output and no key, it gives the hash
    // that "ED" signs.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, hash.data(), hash.size(), pk->key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, data.data(), data.size(), pk->key.data());
  }
  if (rc != 0) return std::unexpected(not_verified("the package does not match its signature"));

  // The global signature covers the 64 signature bytes followed by the comment text, so the
  // comment cannot be altered or moved to another signature.
  std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<std::uint8_t> signed_comment(signature, signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  pk->key.data()) != 0)
    return std::unexpected(not_verified("the trusted comment does not match its signature"));
  // The trusted comment is returned only after the data and the comment have both been verified.
  return std::string(comment);
}

}  // namespace kurlo::shell::updater
