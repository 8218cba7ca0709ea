// The updater plugin's pure parts: the manifest, and minisign signatures made by the real
// `minisign` command.
#include <gtest/gtest.h>

#include "shell/updater/updater.hpp"
#include "support/minisign_key.hpp"

namespace kurlo::shell::updater {
namespace {

// Settings for the manifest tests: the package name and current version 0.3.4 that manifests are
// compared against, and no key unless a test passes one.
Settings settings(std::string pubkey = "") {
  Settings s;
  s.pubkey = std::move(pubkey);
  s.package_name = "kurlo-pos-terminal";
  s.current_version = *SemVer::parse("0.3.4");
  return s;
}

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ManifestTest, PlatformEntryOfThisTargetIsTheUpdate) {
  // Only the linux-x86_64 entry may be chosen here; the Windows entry carries different values, so
  // picking it would fail the URL and signature checks. The leading v of the version is expected
  // to be dropped.
  auto manifest = Json::parse(R"({"version":"v0.4.0","notes":"Mejoras","pub_date":"2024-03-01T10:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://x/win","signature":"w"},
                 "linux-x86_64":{"url":"https://x/linux","signature":"sig"}}})");
  // read_manifest yields an expected holding an optional: the outer part fails on a malformed
  // manifest, and the inner part is empty when there is no newer version.
  auto u = read_manifest(manifest, settings());
  ASSERT_TRUE(u) << u.error();
  ASSERT_TRUE(*u);
  EXPECT_EQ((*u)->version, "0.4.0");
  EXPECT_EQ((*u)->current_version, "0.3.4");
  EXPECT_EQ((*u)->download_url, "https://x/linux");
  EXPECT_EQ((*u)->signature, "sig");
  EXPECT_EQ((*u)->notes, "Mejoras");
  EXPECT_EQ((*u)->pub_date, "2024-03-01T10:00:00Z");
  EXPECT_EQ((*u)->target, "linux-x86_64");
}

TEST(ManifestTest, TopLevelUrlAndSignatureServeEveryTarget) {
  auto u =
      read_manifest(Json::parse(R"({"version":"0.3.5","url":"https://x/p","signature":"s"})"), settings());
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->download_url, "https://x/p");
  // notes is an optional that stays empty when the manifest has no notes.
  EXPECT_FALSE((*u)->notes);
}

TEST(ManifestTest, VersionsNotNewerAreNoUpdate) {
  // Under semver a pre-release sorts before its release and build metadata is ignored, so
  // 0.3.4-rc.1 and 0.3.4+rebuild are not newer than 0.3.4; none of these is an error either.
  for (const char* v : {"0.3.4", "0.3.3", "0.3.4-rc.1", "0.3.4+rebuild", "0.1.0"}) {
    Json m = {{"version", v}, {"url", "https://x/p"}, {"signature", "s"}};
    auto u = read_manifest(m, settings());
    ASSERT_TRUE(u) << v << ": " << u.error();
    EXPECT_FALSE(*u) << v;
  }
}

TEST(ManifestTest, MalformedManifestsAreErrors) {
  // In order: not an object, no version, a non-string version, an unparsable version, no url, no
  // signature, non-string notes, platforms lacking this target, this target's entry lacking a
  // signature, and platforms that is not an object.
  const char* cases[] = {
      R"([])",
      R"({"url":"https://x/p","signature":"s"})",
      R"({"version":4,"url":"https://x/p","signature":"s"})",
      R"({"version":"four","url":"https://x/p","signature":"s"})",
      R"({"version":"0.4.0","signature":"s"})",
      R"({"version":"0.4.0","url":"https://x/p"})",
      R"({"version":"0.4.0","notes":5,"url":"https://x/p","signature":"s"})",
      R"({"version":"0.4.0","platforms":{"darwin-aarch64":{"url":"https://x/p","signature":"s"}}})",
      R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
      R"({"version":"0.4.0","platforms":[]})",
  };
  for (const char* text : cases) EXPECT_FALSE(read_manifest(Json::parse(text), settings())) << text;
}

TEST(EndpointTest, OnlyAbsoluteHttpsEndpointsAreAccepted) {
  UpdaterBuilder b(settings());
  EXPECT_TRUE(b.endpoints({"https://updates.localhost/desktop/pos/{{target}}/latest.json"}));
  EXPECT_FALSE(b.endpoints({"http://updates.localhost/latest.json"}));
  EXPECT_FALSE(b.endpoints({"file:///etc/passwd"}));
  EXPECT_FALSE(b.endpoints({"latest.json"}));
  // A builder that was never given an endpoint cannot build, so at least one accepted endpoint is
  // required.
  EXPECT_FALSE(UpdaterBuilder(settings()).build()) << "an updater needs an endpoint";
}

class MinisignTest : public ::testing::Test {
 protected:
  // The keys are made once for the whole suite because each one comes from running the minisign
  // command; they are static raw pointers because SetUpTestSuite and TearDownTestSuite are static.
  static void SetUpTestSuite() {
    key = new test::MinisignKey();
    other = new test::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key;
    delete other;
  }
  static test::MinisignKey* key;
  static test::MinisignKey* other;
  const std::string package = "#!/bin/sh\necho instalado\n";
  const std::string comment = "kurlo-pos-terminal 0.4.0 linux-x86_64";
};
test::MinisignKey* MinisignTest::key = nullptr;
test::MinisignKey* MinisignTest::other = nullptr;

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
  // Both minisign signature forms: the prehashed one and the legacy one that signs the bytes
  // directly.
  for (bool legacy : {false, true}) {
    auto sig = key->sign_base64(package, comment, legacy);
    auto trusted = verify_minisign(bytes(package), key->pubkey_base64(), sig);
    ASSERT_TRUE(trusted) << (legacy ? "legacy: " : "prehashed: ") << trusted.error().text;
    // On success the verifier returns the trusted comment that the signature covers.
    EXPECT_EQ(*trusted, comment);
  }
}

TEST_F(MinisignTest, RefusesTamperedPackagesForBothAlgorithms) {
  for (bool legacy : {false, true}) {
    auto sig = key->sign_base64(package, comment, legacy);
    std::string tampered = package;
    // Flipping the low bit of byte 3 turns the b of #!/bin into c, a one-byte change that both
    // forms must detect.
    tampered[3] ^= 1;
    auto r = verify_minisign(bytes(tampered), key->pubkey_base64(), sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::SignatureNotVerified);
    EXPECT_EQ(r.error().text, "the package does not match its signature");
  }
}

TEST_F(MinisignTest, RefusesASignatureOfAnotherKeyByItsKeyId) {
  auto sig = other->sign_base64(package, comment);
  auto r = verify_minisign(bytes(package), key->pubkey_base64(), sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SignatureNotVerified);
  EXPECT_TRUE(r.error().text.starts_with("the signature was made with key ")) << r.error().text;
  // minisign names the key id on the comment line of its public-key file, without leading zeros.
  std::string pub = test::read_file(key->public_key_path());
  // Adding 11 skips the length of public key followed by a space, so the id runs from there to the
  // end of that line.
  const std::size_t at = pub.find("public key ") + 11;
  std::string id = pub.substr(at, pub.find('\n', at) - at);
  ASSERT_LE(id.size(), 16u) << pub;
  // The verifier prints ids as 16 hex digits, so a short id such as ABC becomes 0000000000000ABC
  // before it is compared.
  id.insert(0, 16 - id.size(), '0');
  EXPECT_TRUE(r.error().text.ends_with("not with the configured key " + id)) << r.error().text;
}

TEST_F(MinisignTest, RefusesASignatureWhoseKeyIdWasForgedToMatch) {
  // Another key's signature relabelled with the configured key id still fails on the key.
  std::string sig = other->sign(package, comment);
  std::string pub = test::read_file(key->public_key_path());
  // Returns line n, counting from 0, by skipping n newlines.
  auto line = [](const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  // Base64 decoding: each character adds 6 bits, and a byte is emitted once at least 8 are held.
  // Starting at -8 means the first byte comes out after two characters (12 bits, 4 left over).
  // Decoding stops at the first character outside the alphabet, such as padding.
  auto decode = [](const std::string& b64) {
    std::string out;
    int val = 0, bits = -8;
    for (char c : b64) {
      auto pos = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
      if (pos == std::string_view::npos) break;
      val = (val << 6) + static_cast<int>(pos);
      bits += 6;
      if (bits >= 0) {
        out.push_back(static_cast<char>((val >> bits) & 0xFF));
        bits -= 8;
      }
    }
    return out;
  };
  std::string raw_sig = decode(line(sig, 1));
  std::string raw_pub = decode(line(pub, 1));
  // In both records, bytes 2 to 9 are the key id, so this gives the other key's signature the
  // configured key's id.
  raw_sig.replace(2, 8, raw_pub.substr(2, 8));
  std::string forged =
      line(sig, 0) + "\n" + test::base64_encode(raw_sig) + "\n" + line(sig, 2) + "\n" + line(sig, 3) + "\n";
  // verify_minisign takes the signature as base64 of the whole minisign text, which is what
  // sign_base64 returns and what sign needs encoding into.
  auto r = verify_minisign(bytes(package), key->pubkey_base64(), test::base64_encode(forged));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SignatureNotVerified);
  EXPECT_EQ(r.error().text, "the package does not match its signature");
}

TEST_F(MinisignTest, RefusesATamperedTrustedComment) {
  std::string sig = key->sign(package, comment);
  auto at = sig.find("0.4.0");
  ASSERT_NE(at, std::string::npos);
  // The error names the trusted comment, so the package signature still matches and only the
  // signature over the comment fails.
  sig.replace(at, 5, "9.9.9");
  auto r = verify_minisign(bytes(package), key->pubkey_base64(), test::base64_encode(sig));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SignatureNotVerified);
  EXPECT_EQ(r.error().text, "the trusted comment does not match its signature");
}

TEST_F(MinisignTest, UndecodableBase64IsAnOrdinaryFailure) {
  auto sig = key->sign_base64(package, comment);
  // Input that is not base64 fails before any verification, with the Other kind rather than
  // SignatureNotVerified.
  auto bad_key = verify_minisign(bytes(package), "not base64!", sig);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, ErrorKind::Other);
  auto bad_sig = verify_minisign(bytes(package), key->pubkey_base64(), "%%%");
  ASSERT_FALSE(bad_sig);
  EXPECT_EQ(bad_sig.error().kind, ErrorKind::Other);
  // Decodable but not a minisign file: the verifier rejects it.
  auto junk = verify_minisign(bytes(package), test::base64_encode("hola"), sig);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, ErrorKind::SignatureNotVerified);
}

TEST_F(MinisignTest, PackageMustBeSignedForTheAnnouncedReleaseAndTarget) {
  Update u;
  u.version = "0.4.0";
  u.target = "linux-x86_64";
  // verify_package checks the signature with the key in the update's settings, then requires the
  // trusted comment to be exactly the package name, version and target joined by spaces.
  u.settings = settings(key->pubkey_base64());
  struct Case {
    std::string comment;
    bool ok;
  };
  const Case cases[] = {
      {"kurlo-pos-terminal 0.4.0 linux-x86_64", true},
      {"kurlo-pos-terminal 0.3.9 linux-x86_64", false},
      {"kurlo-pos-terminal 0.4.0 windows-x86_64", false},
      {"otro-producto 0.4.0 linux-x86_64", false},
      {"kurlo-pos-terminal 0.4.0", false},
      {"timestamp:1700000000\tfile:paquete", false},
  };
  for (const auto& c : cases) {
    u.signature = key->sign_base64(package, c.comment);
    auto r = verify_package(u, bytes(package));
    EXPECT_EQ(r.has_value(), c.ok) << c.comment;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::SignedForOtherVersion) << c.comment;
      EXPECT_EQ(r.error().text, "the package is signed for `" + c.comment +
                                    "`, not for `kurlo-pos-terminal 0.4.0 linux-x86_64`");
    }
  }
  // A genuine signature check comes first: a wrong key is not a version question.
  u.signature = other->sign_base64(package, "kurlo-pos-terminal 0.3.9 linux-x86_64");
  auto r = verify_package(u, bytes(package));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::SignatureNotVerified);
}

TEST_F(MinisignTest, ConfiguredKeyOfThisRepositoryHasTheMinisignForm) {
  // KURLO_SOURCE_DIR must be defined at build time; trailing newlines and spaces are trimmed
  // before the length is compared.
  std::string pub = test::read_file(std::string(KURLO_SOURCE_DIR) + "/config/update-key.pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
  EXPECT_EQ(pub.size(), 152u);
  // Any signature of another key must be refused by key id, which proves the key decodes.
  auto r = verify_minisign(bytes(package), pub, key->sign_base64(package, comment));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("the signature was made with key")) << r.error().text;
}

}  // namespace
}  // namespace kurlo::shell::updater
