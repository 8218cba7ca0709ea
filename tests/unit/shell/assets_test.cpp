/*
 * Tests for serving the shell's bundled pages and files. The tests cover how a request path
 * resolves to a stored key, how the Content-Security-Policy header is rebuilt per page with fresh
 * nonces and script hashes, exact-key lookup with Brotli decompression, the hashes listed for each
 * page, and nonce filling. The Assets builder compresses bodies and keeps every string and stream
 * in deques, then hands out an AssetTable of views into them. The Assets object must stay alive
 * while that table is used. parse, nonce_sources and nonce_attributes read the header and page
 * back, so the tests can compare them as values.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <deque>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_placeholders.hpp"
#include "support/case_name.hpp"

namespace kurlo::shell {
namespace {

// Copied into std::string so the page texts below can be built with operator+.
const std::string kStylePh = kStyleNoncePlaceholder;
const std::string kScriptPh = kScriptNoncePlaceholder;

// The policy the shell is configured with, in its configured form.
constexpr const char* kConfiguredCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; frame-src 'none'; "
    "object-src 'none'; base-uri 'self'; form-action 'none'";

// Compresses text with default settings and returns exactly the compressed bytes. A failed
// compression is recorded as a test failure, but the buffer is still returned.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // BrotliEncoderCompress reads size as the buffer's capacity and writes the compressed length
  // back into it.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  // Trims the unused tail so the stored stream ends where the encoder stopped.
  out.resize(size);
  return out;
}

// A small asset table built in the test: every file is its own key in a body, so the answer shows
// which entry was served.
class Assets {
 public:
  // Stores the compressed body first, so the new Asset can refer to bytes whose address the deque
  // keeps stable. Returns *this so calls can be chained.
  Assets& file(std::string path, std::string mime, std::string body) {
    auto& stored = streams_.emplace_back(brotli(body));
    add(std::move(path), std::move(mime), stored);
    return *this;
  }
  // Stores the bytes as given, without compressing them. This is how a test builds a stream that
  // does not decode.
  Assets& raw(std::string path, std::string mime, std::vector<std::uint8_t> stream) {
    auto& stored = streams_.emplace_back(std::move(stream));
    add(std::move(path), std::move(mime), stored);
    return *this;
  }
  // The hash text lives in texts_, and globals_ keeps only a view of it.
  Assets& global_hash(std::string hash) {
    globals_.push_back(texts_.emplace_back(std::move(hash)));
    return *this;
  }
  // The view vector is filled completely before a span over it is taken. It is never touched
  // again, so the span stays valid while later calls append to the deques.
  Assets& page_hashes(std::string page, std::vector<std::string> hashes) {
    auto& views = page_views_.emplace_back();
    for (auto& h : hashes) views.push_back(texts_.emplace_back(std::move(h)));
    pages_.emplace_back(texts_.emplace_back(std::move(page)), std::span<const std::string_view>(views));
    return *this;
  }
  // Everything in the table is a view into this object's members, so the Assets must outlive every
  // use of the table.
  AssetTable table() const { return AssetTable{files_, globals_, pages_}; }

 private:
  // Both the path and the mime text are moved into texts_, and the Asset keeps views of them.
  void add(std::string path, std::string mime, const std::vector<std::uint8_t>& stream) {
    files_.push_back(
        Asset{texts_.emplace_back(std::move(path)), texts_.emplace_back(std::move(mime)), stream});
  }
  // deques keep addresses stable while views into them are handed out
  std::deque<std::string> texts_;
  // Each element is the stored stream of one file, in the order the files were added.
  std::deque<std::vector<std::uint8_t>> streams_;
  // Backing storage for the spans in pages_, with one vector of hash views per page.
  std::deque<std::vector<std::string_view>> page_views_;
  std::vector<Asset> files_;
  std::vector<std::string_view> globals_;
  // Pairs of a page key and that page's own hashes, in the order page_hashes was called.
  std::vector<std::pair<std::string_view, std::span<const std::string_view>>> pages_;
};

using Policy = std::map<std::string, std::vector<std::string>>;

// Directive order in the header is free; sources within one directive are ordered.
Policy parse(std::string_view header) {
  // Splits on "; " into directives, then each directive on single spaces. The first word is the
  // name and the rest are its sources. For example, "a 'self' x; b" gives {a: ['self', x], b: []}.
  // After the last part, start becomes size + 2, which ends the loop.
  Policy out;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find("; ", start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(start, end - start);
    std::vector<std::string> words;
    size_t p = 0;
    while (p <= part.size()) {
      size_t q = part.find(' ', p);
      if (q == std::string_view::npos) q = part.size();
      words.emplace_back(part.substr(p, q - p));
      p = q + 1;
    }
    // A directive name that appears twice fails the test, and the later one wins.
    EXPECT_FALSE(out.contains(words.front())) << "directive twice: " << words.front();
    out[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    start = end + 2;
  }
  return out;
}

// Strips the 7-character prefix 'nonce- and the closing quote, so 'nonce-42' becomes 42. Sources
// without that prefix are skipped.
std::vector<std::string> nonce_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (s.starts_with("'nonce-")) out.push_back(s.substr(7, s.size() - 8));
  return out;
}

std::vector<std::string> nonce_attributes(const std::string& page) {
  std::vector<std::string> out;
  // Captures the quoted value of every nonce attribute in document order, whether it belongs to a
  // style or a script element.
  static const std::regex attr(R"re(nonce="([^"]*)")re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), attr); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Accepts only a canonical unsigned 64-bit decimal. 20 digits is the length of the largest such
// value. A leading zero is allowed only for "0" itself. from_chars rejects a sign or other
// non-digit at the start and reports values past the range through ec. The end check rejects
// trailing non-digits.
bool is_u64_decimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Mirrors the front end's layout: pages with and without style elements, a script, folders.
Assets front_end() {
  // Pairs of keys such as /plain with /plain.html, and /both.html with /both/index.html, let a
  // test tell which resolution step answered. /identificar.html has style placeholders but no page
  // hashes. /index.html and /404.html each have hashes of their own.
  Assets a;
  a.file("/index.html", "text/html", "<!doctype html><title>alta</title><script>boot()</script>")
      .file("/identificar.html", "text/html",
            "<!doctype html><style nonce=\"" + kStylePh + "\">body{}</style><div id=number></div>")
      .file("/identificar.js", "text/javascript", "number.textContent = 1;")
      .file("/404.html", "text/html",
            "<style nonce=\"" + kStylePh + "\">a{}</style><style nonce=\"" + kStylePh + "\">b{}</style>")
      .file("/docs/index.html", "text/html", "docs index")
      .file("/both.html", "text/html", "both.html")
      .file("/both/index.html", "text/html", "both/index.html")
      .file("/plain", "text/plain", "plain")
      .file("/plain.html", "text/html", "plain.html")
      .file("/a b.js", "text/javascript", "spaced")
      .file("/caf\xC3\xA9.html", "text/html", "accented")
      .file("/\xEF\xBF\xBD.txt", "text/plain", "replacement")
      .file("/x\xEF\xBF\xBD\xEF\xBF\xBDy.txt", "text/plain", "two replacements")
      .file("/100%zz.txt", "text/plain", "literal percent")
      .global_hash("'sha256-G1='")
      .global_hash("'sha256-G2='")
      .page_hashes("/index.html", {"'sha256-P1='", "'sha256-P2='"})
      .page_hashes("/404.html", {"'sha256-N1='"});
  return a;
}

// name labels the test case; request is the raw path; key is the stored key expected to answer it.
struct Resolution {
  const char* name;
  const char* request;
  const char* key;
};

// Lets gtest print a case as "request" -> key in failure messages.
void PrintTo(const Resolution& r, std::ostream* os) { *os << '"' << r.request << "\" -> " << r.key; }

class ServeLocalAsset : public testing::TestWithParam<Resolution> {};

// Beyond the key, the body must equal the stored page once each decimal nonce is turned back into
// the style placeholder. This holds only because the front_end pages carry no script placeholders.
TEST_P(ServeLocalAsset, ResolvesPathThenHtmlThenFolderIndexThenPairingPage) {
  auto assets = front_end();
  auto served = serve_local_asset(assets.table(), kConfiguredCsp, GetParam().request);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->key, GetParam().key);
  // the served page is the stored one with its nonce slots filled
  static const std::regex nonce(R"re(nonce="\d+")re");
  EXPECT_EQ(std::regex_replace(served->body, nonce, "nonce=\"" + kStylePh + "\""),
            *lookup_asset(assets.table(), GetParam().key));
}

// "/identificar//" loses one slash to become "/identificar/", which matches no step, so it falls
// through to the pairing page. The surrogate escape and the unmatched casing likewise match no
// key. The overlong form turns its two bytes into two replacement sequences.
INSTANTIATE_TEST_SUITE_P(Paths, ServeLocalAsset,
                         testing::Values(
                             // the root, with and without its slash, and the page by name
                             Resolution{"Empty", "", "/index.html"}, Resolution{"Root", "/", "/index.html"},
                             Resolution{"IndexByName", "/index.html", "/index.html"},
                             Resolution{"IndexWithoutExtension", "/index", "/index.html"},
                             // ".html" fallback, one trailing slash dropped
                             Resolution{"HtmlFallback", "/identificar", "/identificar.html"},
                             Resolution{"HtmlFallbackTrailingSlash", "/identificar/", "/identificar.html"},
                             Resolution{"ScriptByName", "/identificar.js", "/identificar.js"},
                             // folder index
                             Resolution{"FolderIndex", "/docs", "/docs/index.html"},
                             Resolution{"FolderIndexTrailingSlash", "/docs/", "/docs/index.html"},
                             // order: the path itself before ".html", ".html" before the folder index
                             Resolution{"PathBeforeHtml", "/plain", "/plain"},
                             Resolution{"HtmlBeforeFolderIndex", "/both", "/both.html"},
                             // only one trailing slash is dropped
                             Resolution{"TwoTrailingSlashes", "/identificar//", "/index.html"},
                             // unknown paths answer the pairing page, whatever their shape
                             Resolution{"UnknownPage", "/nada", "/index.html"},
                             Resolution{"UnknownFolder", "/nada/", "/index.html"},
                             Resolution{"UnknownScript", "/nada/mas.js", "/index.html"},
                             Resolution{"CaseSensitive", "/IDENTIFICAR", "/index.html"},
                             // percent-decoding, invalid UTF-8 becoming U+FFFD byte by byte
                             Resolution{"EncodedSpace", "/a%20b.js", "/a b.js"},
                             Resolution{"EncodedUtf8", "/caf%C3%A9", "/caf\xC3\xA9.html"},
                             Resolution{"LowerCaseEscapes", "/caf%c3%a9/", "/caf\xC3\xA9.html"},
                             Resolution{"InvalidByte", "/%FF.txt", "/\xEF\xBF\xBD.txt"},
                             Resolution{"CutSequence", "/%C3.txt", "/\xEF\xBF\xBD.txt"},
                             Resolution{"EncodedSurrogate", "/%ED%A0%80.txt", "/index.html"},
                             Resolution{"OverlongForm", "/x%C0%AFy.txt", "/x\xEF\xBF\xBD\xEF\xBF\xBDy.txt"},
                             Resolution{"EncodedSlash", "/docs%2Findex.html", "/docs/index.html"},
                             Resolution{"LiteralPercent", "/100%zz.txt", "/100%zz.txt"},
                             Resolution{"EncodedDot", "/identificar%2Ejs", "/identificar.js"}),
                         test::CaseName());

// Global hashes come first and then the page's own, each appended after 'self'. style-src is
// unchanged because /index.html has no style placeholders.
TEST(ServeLocalAssetPolicy, PairingPageGetsEveryScriptHashAndKeepsItsStylePolicy) {
  auto assets = front_end();
  auto served = serve_local_asset(assets.table(), kConfiguredCsp, "/");
  ASSERT_TRUE(served && served->csp);
  Policy want = parse(kConfiguredCsp);
  want["script-src"] = {"'self'", "'sha256-G1='", "'sha256-G2='", "'sha256-P1='", "'sha256-P2='"};
  EXPECT_EQ(parse(*served->csp), want);
  EXPECT_EQ(served->mime, "text/html");
}

// A miss is served as /index.html, with a header identical to the root's.
TEST(ServeLocalAssetPolicy, UnknownPathAnswersThePairingPageWithItsPolicy) {
  auto assets = front_end();
  auto root = serve_local_asset(assets.table(), kConfiguredCsp, "/");
  auto unknown = serve_local_asset(assets.table(), kConfiguredCsp, "/no/such/file.js");
  ASSERT_TRUE(root && unknown && unknown->csp);
  EXPECT_EQ(unknown->key, "/index.html");
  EXPECT_EQ(*unknown->csp, *root->csp);
}

// Three loads of the same page check, each time, that the placeholder is gone, that the nonce is a
// u64 decimal, and that the nonce is appended after the configured style sources.
TEST(ServeLocalAssetPolicy, StyleElementsGetFreshNoncesEqualInPageAndHeader) {
  auto assets = front_end();
  std::vector<std::string> seen;
  for (int load = 0; load < 3; ++load) {
    auto served = serve_local_asset(assets.table(), kConfiguredCsp, "/identificar");
    ASSERT_TRUE(served && served->csp);
    EXPECT_EQ(served->body.find(kStylePh), std::string::npos);
    auto in_page = nonce_attributes(served->body);
    auto policy = parse(*served->csp);
    ASSERT_EQ(in_page.size(), 1u);
    EXPECT_TRUE(is_u64_decimal(in_page[0])) << in_page[0];
    EXPECT_EQ(policy["style-src"],
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + in_page[0] + "'"}));
    // no page hashes of its own: the global ones only
    EXPECT_EQ(policy["script-src"], (std::vector<std::string>{"'self'", "'sha256-G1='", "'sha256-G2='"}));
    seen.push_back(in_page[0]);
  }
  // Only neighbouring loads are compared, so the test asks that each load draws a fresh nonce, not
  // that all three are distinct.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
}

// /404 has two style placeholders. Each gets a different nonce, and style-src lists them in the
// same order as they appear in the page.
TEST(ServeLocalAssetPolicy, EachStyleElementGetsItsOwnNonceInPageOrder) {
  auto assets = front_end();
  auto served = serve_local_asset(assets.table(), kConfiguredCsp, "/404");
  ASSERT_TRUE(served && served->csp);
  auto in_page = nonce_attributes(served->body);
  ASSERT_EQ(in_page.size(), 2u);
  EXPECT_NE(in_page[0], in_page[1]);
  auto policy = parse(*served->csp);
  EXPECT_EQ(nonce_sources(policy["style-src"]), in_page);
  EXPECT_EQ(policy["script-src"],
            (std::vector<std::string>{"'self'", "'sha256-G1='", "'sha256-G2='", "'sha256-N1='"}));
}

// Script nonces go right after 'self' and before the global hash. With no style placeholder in the
// page, style-src stays exactly as configured.
TEST(ServeLocalAssetPolicy, ScriptNoncesComeBeforeTheHashes) {
  Assets a;
  a.file("/index.html", "text/html",
         "<script nonce=\"" + kScriptPh + "\">x()</script><script nonce=\"" + kScriptPh + "\">y()</script>")
      .global_hash("'sha256-G='");
  auto served = serve_local_asset(a.table(), kConfiguredCsp, "/");
  ASSERT_TRUE(served && served->csp);
  auto in_page = nonce_attributes(served->body);
  ASSERT_EQ(in_page.size(), 2u);
  auto policy = parse(*served->csp);
  EXPECT_EQ(policy["script-src"], (std::vector<std::string>{"'self'", "'nonce-" + in_page[0] + "'",
                                                            "'nonce-" + in_page[1] + "'", "'sha256-G='"}));
  EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
}

// With only default-src configured, script-src and style-src are created starting from 'self'.
// default-src is left as it was, and 'unsafe-inline' is not added.
TEST(ServeLocalAssetPolicy, MissingDirectivesAreCreatedWithSelf) {
  auto assets = front_end();
  auto served = serve_local_asset(assets.table(), "default-src 'none'", "/identificar.html");
  ASSERT_TRUE(served && served->csp);
  auto nonce = nonce_attributes(served->body).at(0);
  EXPECT_EQ(parse(*served->csp), (Policy{{"default-src", {"'none'"}},
                                         {"script-src", {"'self'", "'sha256-G1='", "'sha256-G2='"}},
                                         {"style-src", {"'self'", "'nonce-" + nonce + "'"}}}));
}

// 'self' is appended after the configured CDN source and before the hashes. style-src already has
// 'self', so the nonce follows it without a second 'self'.
TEST(ServeLocalAssetPolicy, SelfIsAddedOnceWhereMissing) {
  auto assets = front_end();
  auto served = serve_local_asset(assets.table(), "script-src https://cdn.example; style-src 'self'",
                                  "/identificar.html");
  ASSERT_TRUE(served && served->csp);
  auto nonce = nonce_attributes(served->body).at(0);
  EXPECT_EQ(parse(*served->csp),
            (Policy{{"script-src", {"https://cdn.example", "'self'", "'sha256-G1='", "'sha256-G2='"}},
                    {"style-src", {"'self'", "'nonce-" + nonce + "'"}}}));
}

// With nothing to add, the header string is the configured text byte for byte, and the body is
// returned unchanged.
TEST(ServeLocalAssetPolicy, WithoutNoncesOrHashesThePolicyLeavesAsConfigured) {
  Assets a;
  a.file("/index.html", "text/html", "<p>nothing inline</p>");
  auto served = serve_local_asset(a.table(), kConfiguredCsp, "/index.html");
  ASSERT_TRUE(served && served->csp);
  EXPECT_EQ(*served->csp, kConfiguredCsp);
  EXPECT_EQ(served->body, "<p>nothing inline</p>");
}

// A JavaScript file, a plain-text file and a percent-encoded script path all come back without a
// header.
TEST(ServeLocalAssetPolicy, OnlyHtmlPagesCarryAPolicy) {
  auto assets = front_end();
  for (const char* path : {"/identificar.js", "/plain", "/a%20b.js"}) {
    auto served = serve_local_asset(assets.table(), kConfiguredCsp, path);
    ASSERT_TRUE(served) << path;
    EXPECT_FALSE(served->csp.has_value()) << path;
  }
  // a placeholder-looking text in a script is content, not a nonce slot
  Assets a;
  // The placeholder inside the script must survive unchanged, because only HTML pages are scanned.
  a.file("/index.html", "text/html", "i").file("/s.js", "text/javascript", "var s = '" + kStylePh + "';");
  auto script = serve_local_asset(a.table(), kConfiguredCsp, "/s.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "var s = '" + kStylePh + "';");
  EXPECT_FALSE(script->csp);
}

// An empty configured policy yields no header, even though the root page has hashes that could be
// added.
TEST(ServeLocalAssetPolicy, NoConfiguredPolicyMeansNoHeader) {
  auto assets = front_end();
  auto served = serve_local_asset(assets.table(), "", "/");
  ASSERT_TRUE(served);
  EXPECT_FALSE(served->csp);
}

TEST(ServeLocalAsset, DamagedStreamOrMissingPairingPageAnswersNothing) {
  Assets damaged;
  damaged.file("/index.html", "text/html", "i").raw("/bad.js", "text/javascript", {0x1b, 0xff, 0x00, 0x42});
  EXPECT_FALSE(serve_local_asset(damaged.table(), kConfiguredCsp, "/bad.js"));
  EXPECT_FALSE(lookup_asset(damaged.table(), "/bad.js"));
  EXPECT_TRUE(serve_local_asset(damaged.table(), kConfiguredCsp, "/other"));

  Assets empty;
  empty.file("/app.js", "text/javascript", "a");
  EXPECT_FALSE(serve_local_asset(empty.table(), kConfiguredCsp, "/"));
}

// The generated body is 200000 bytes cycling through the letters. The loop then shows that lookups
// match exactly: no slash is added, no case is folded, no trailing slash is trimmed, and an empty
// key finds nothing.
TEST(LookupAsset, FindsExactKeysAndDecompressesTheWholeFile) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  Assets a;
  a.file("/index.html", "text/html", "<p>hola</p>")
      .file("/big.js", "text/javascript", big)
      .file("/e", "", "");
  auto table = a.table();
  EXPECT_EQ(lookup_asset(table, "/index.html"), "<p>hola</p>");
  EXPECT_EQ(lookup_asset(table, "/big.js"), big);
  // A file with an empty mime and an empty body decompresses to the empty string rather than to
  // nothing.
  EXPECT_EQ(lookup_asset(table, "/e"), "");
  for (const char* missing : {"index.html", "/index.htm", "/INDEX.HTML", "/index.html/", ""})
    EXPECT_FALSE(lookup_asset(table, missing)) << missing;
  // placeholders are left for the server to replace
  Assets p;
  // lookup_asset returns the stored text without filling its nonce slots.
  p.file("/p.html", "text/html", "<style nonce=\"" + kStylePh + "\"></style>");
  EXPECT_EQ(lookup_asset(p.table(), "/p.html"), "<style nonce=\"" + kStylePh + "\"></style>");
}

// Every page gets the global hashes first. A page with no entry, or a key without its leading
// slash, gets only those.
TEST(PageCspHashes, GlobalHashesFirstThenThePagesOwn) {
  auto assets = front_end();
  auto table = assets.table();
  EXPECT_EQ(page_csp_hashes(table, "/index.html"),
            (std::vector<std::string>{"'sha256-G1='", "'sha256-G2='", "'sha256-P1='", "'sha256-P2='"}));
  EXPECT_EQ(page_csp_hashes(table, "/404.html"),
            (std::vector<std::string>{"'sha256-G1='", "'sha256-G2='", "'sha256-N1='"}));
  for (const char* page : {"/identificar.html", "/nothing.html", "index.html"})
    EXPECT_EQ(page_csp_hashes(table, page), (std::vector<std::string>{"'sha256-G1='", "'sha256-G2='"}))
        << page;
}

// replace_nonces rewrites the page in place and returns the nonces in page order. Adjacent
// placeholders, as in the second and third here, still get separate values.
TEST(ReplaceNonces, EachPlaceholderGetsItsOwnDecimalNonceInPageOrder) {
  const std::string ph = "@@PH@@";
  std::string page = "a" + ph + "b" + ph + ph + "c";
  auto nonces = replace_nonces(page, ph);
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_EQ(page, "a" + nonces[0] + "b" + nonces[1] + nonces[2] + "c");
  for (const auto& n : nonces) EXPECT_TRUE(is_u64_decimal(n)) << n;
  EXPECT_NE(nonces[0], nonces[1]);
  EXPECT_NE(nonces[1], nonces[2]);

  std::string none = "no placeholder here";
  // A page with no placeholder gives an empty list and is left untouched.
  EXPECT_TRUE(replace_nonces(none, ph).empty());
  EXPECT_EQ(none, "no placeholder here");
}

// Each draw replaces the single-character page "x" entirely. If nonces were uniform over 64 bits,
// all 64 draws staying at or below 0xFFFFFFFF would have probability 2^-2048.
TEST(ReplaceNonces, NoncesSpreadOverTheWholeSixtyFourBitRange) {
  // 64 draws from 8 random bytes: some must need more than 32 bits.
  bool wide = false;
  for (int i = 0; i < 64 && !wide; ++i) {
    std::string page = "x";
    auto n = replace_nonces(page, "x");
    wide = std::stoull(n.at(0)) > 0xFFFFFFFFull;
  }
  EXPECT_TRUE(wide);
}

}  // namespace
}  // namespace kurlo::shell
