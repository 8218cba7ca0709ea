/*
 * Tests the shell's permission layer, from the pattern matchers up to the built checks. UrlPattern
 * and LabelGlob are compiled from text and then asked whether an address or a label matches. The
 * grant tables pair each command key with entries giving a local mark, a URL pattern, window globs
 * and web-view globs. PermissionState carries a grant table and a denied table into
 * make_access_check, PermissionChecker::build and make_page_check, and any of these can fail on a
 * bad table. Each call is described by a CallOrigin holding a window label, a frame URL and the
 * framework's local mark.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/url_pattern.hpp"
#include "support/case_name.hpp"

namespace kurlo::shell {
namespace {

// One case of the ServicePattern suite: admitted is the expected answer when the tenant pattern is
// matched against address.
struct PatternCase {
  const char* name;
  const char* address;
  bool admitted;
};

// gtest finds this through argument lookup, so a failing case prints its address in quotes instead
// of the struct's raw bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class ServicePattern : public testing::TestWithParam<PatternCase> {};

// The pattern is compiled again for each case; a compile failure stops that case and prints the
// reason from error().
TEST_P(ServicePattern, AdmitsHttpsSubDomainsOnly) {
  auto pattern = UrlPattern::compile("https://*.tendalo.app");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  EXPECT_EQ(pattern->matches(std::string_view(GetParam().address)), GetParam().admitted);
}

// Worked example: "*." in the host means the host must end in ".tendalo.app". So
// "acme.tendalo.app" passes, while "tendalo.app" and "eviltendalo.app" lack that dot and fail.
// Hosts ending in another domain fail wherever the tenant name shows up in the text. Addresses are
// parsed and normalised first (capitals, ":0443", "%2E", backslashes), so only the parsed host and
// port count, never text in the path, query, fragment or user name.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServicePattern,
    testing::Values(
        // Any sub-domain, however deep, with any path, query and fragment, on the default port.
        PatternCase{"TwoLevelSubDomain", "https://acme.pos.tendalo.app/", true},
        PatternCase{"SubDomainWithoutPath", "https://acme.tendalo.app", true},
        PatternCase{"DeepSubDomainPathQueryFragment", "https://a.b.c.tendalo.app/x/y?z=1#w", true},
        PatternCase{"PathQueryAndFragment", "https://acme.pos.tendalo.app/ventas/hoy?caja=2#total", true},
        PatternCase{"ExplicitDefaultPort", "https://acme.pos.tendalo.app:443/", true},
        PatternCase{"DefaultPortWithLeadingZero", "https://acme.pos.tendalo.app:0443/", true},
        // Another port is another origin.
        PatternCase{"OtherPort", "https://acme.pos.tendalo.app:8443/", false},
        PatternCase{"Port80", "https://acme.pos.tendalo.app:80/", false},
        PatternCase{"Port1", "https://acme.pos.tendalo.app:1/", false},
        PatternCase{"Credentials", "https://user:pw@acme.tendalo.app/", true},
        // Normalised by the URL rules before matching.
        PatternCase{"Capitals", "HTTPS://ACME.POS.TENDALO.APP/", true},
        PatternCase{"TrailingDot", "https://acme.pos.tendalo.app./", false},
        PatternCase{"EncodedDotInHost", "https://acme%2Epos.tendalo.app/", true},
        PatternCase{"Backslashes", "https:\\\\acme.tendalo.app\\x", true},
        // The bare domain, other schemes and look-alikes are not.
        PatternCase{"BareDomain", "https://tendalo.app/", false},
        PatternCase{"Http", "http://acme.tendalo.app/", false},
        PatternCase{"Wss", "wss://acme.tendalo.app/", false},
        PatternCase{"DomainAsPrefixOfAnother", "https://tendalo.app.evil.com/", false},
        PatternCase{"SubDomainAsPrefixOfAnother", "https://acme.tendalo.app.evil.com/", false},
        PatternCase{"DomainAsSuffixWithoutDot", "https://eviltendalo.app/", false},
        PatternCase{"DomainInQuery", "https://evil.com/?x=.tendalo.app", false},
        PatternCase{"DomainInFragment", "https://evil.com/#.tendalo.app", false},
        PatternCase{"DomainInPath", "https://evil.com/.tendalo.app", false},
        PatternCase{"DomainAsUserName", "https://acme.tendalo.app@evil.com/", false},
        PatternCase{"BackslashBeforeAt", "https://evil.com\\@acme.tendalo.app/", false},
        PatternCase{"EncodedSlashInHost", "https://evil.com%2F.tendalo.app/", false},
        PatternCase{"LongerTopLevelDomain", "https://acme.tendalo.apps/", false},
        PatternCase{"Ipv4Loopback", "https://127.0.0.1/", false},
        PatternCase{"OwnScheme", "kurlo://pos.localhost/", false},
        PatternCase{"AboutBlank", "about:blank", false}, PatternCase{"Empty", "", false},
        PatternCase{"NotAUrl", "not a url", false}, PatternCase{"RelativePath", "/relative/path", false}),
    test::CaseName());

// Parts left out of a pattern: a bare "/" path, or a missing query or fragment, admits anything
// there, while a part that is given must match. A missing or empty port admits only the scheme's
// default, 443 for https and 80 for http, so "*://a.com" refuses https on 8443 yet admits plain
// http. ":*" admits any port.
TEST(UrlPattern, WidensMissingOrEmptyParts) {
  struct Case {
    const char* pattern;
    const char* address;
    bool admitted;
  };
  for (const auto& c : {Case{"https://a.com/", "https://a.com/x/y?q#f", true},
                        Case{"https://a.com/?#", "https://a.com/x?q#f", true},
                        Case{"https://a.com/x", "https://a.com/x?q#f", true},
                        Case{"https://a.com/x", "https://a.com/y", false},
                        Case{"https://a.com/x/*", "https://a.com/x/y/z", true},
                        Case{"https://a.com/x/*", "https://a.com/x", false},
                        Case{"https://a.com/p?q=1", "https://a.com/p?q=1#f", true},
                        Case{"https://a.com/p?q=1", "https://a.com/p?q=2", false},
                        Case{"https://a.com/p#top", "https://a.com/p?x#top", true},
                        Case{"https://a.com/p#top", "https://a.com/p?x#bottom", false},
                        Case{"https://a.com/p?*#top", "https://a.com/p?x#top", true},
                        Case{"https://a.com:8443", "https://a.com:8443/", true},
                        Case{"https://a.com:8443", "https://a.com/", false},
                        Case{"https://a.com:443", "https://a.com/", true},
                        Case{"https://a.com:443", "https://a.com:8443/", false},
                        Case{"https://a.com", "https://a.com:443/", true},
                        Case{"https://a.com", "https://a.com:8443/", false},
                        Case{"https://a.com/x", "https://a.com:8443/x", false},
                        Case{"https://a.com:*", "https://a.com:8443/", true},
                        Case{"https://a.com:*", "https://a.com/", true},
                        Case{"https://a.com:", "https://a.com:443/", true},
                        Case{"https://a.com:", "https://a.com:8443/", false},
                        Case{"http://*.a.com", "http://x.a.com:80/", true},
                        Case{"http://*.a.com", "http://x.a.com:8080/", false},
                        Case{"http://*.a.com", "http://x.a.com:443/", false},
                        Case{"http://a.com:80", "http://a.com/", true},
                        Case{"*://a.com", "https://a.com:8443/", false},
                        Case{"https://A.COM", "https://a.com/", true},
                        Case{"https://*", "https://anything.example/", true},
                        Case{"https://*.a.com", "https://.a.com/", true},
                        Case{"https://x*y.a.com", "https://x-1-y.a.com/", true},
                        Case{"https://x*y.a.com", "https://x-1-z.a.com/", false},
                        Case{"https://[::1]:*", "https://[::1]:9000/", true},
                        Case{"*://a.com", "http://a.com/", true}}) {
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(std::string_view(c.address)), c.admitted) << c.pattern << " vs " << c.address;
  }
}

// Each text lies outside the grammar that compile accepts: no "//" after the scheme, an empty
// host, named parts, groups, braces, "?" after a path wildcard, a space, a non-numeric port, a
// backslash and an unclosed IPv6 bracket. Each must come back as an error.
TEST(UrlPattern, RefusesFormsItDoesNotImplement) {
  for (const char* text : {"*.tendalo.app", "https:*.tendalo.app", "https://", "https://:name.a.com",
                           "https://(a|b).com", "https://a.com/{x}", "https://a.com/:id", "https://a.com/*?",
                           "https://a b.com", "https://a.com:port", "https://a.com\\", "https://[::1"}) {
    EXPECT_FALSE(UrlPattern::compile(text).has_value()) << text;
  }
}

// Globs match the whole label and are case-sensitive. "*" is any run, including none; "?" is
// exactly one character; "[cm]" is one of a set; "[!m]" is any character but those; "[0-9]" is a
// range. Worked example: "*a*a" admits "banana" because it ends in "a", but refuses "bananas".
TEST(LabelGlob, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* glob;
    const char* label;
    bool matched;
  };
  for (const auto& c : {Case{"main", "main", true},
                        Case{"main", "Main", false},
                        Case{"main", "main2", false},
                        Case{"main", "mai", false},
                        Case{"main", "", false},
                        Case{"identify-*", "identify-0", true},
                        Case{"identify-*", "identify-", true},
                        Case{"identify-*", "identify", false},
                        Case{"*", "", true},
                        Case{"*", "anything", true},
                        Case{"m?nu", "menu", true},
                        Case{"m?nu", "mnu", false},
                        Case{"[cm]*", "customer", true},
                        Case{"[cm]*", "menu", true},
                        Case{"[cm]*", "main", true},
                        Case{"[cm]*", "identify-0", false},
                        Case{"[!m]*", "menu", false},
                        Case{"[!m]*", "customer", true},
                        Case{"identify-[0-9]", "identify-7", true},
                        Case{"identify-[0-9]", "identify-10", false},
                        Case{"*-*-*", "a-b-c", true},
                        Case{"*a*a", "banana", true},
                        Case{"*a*a", "bananas", false}}) {
    auto glob = LabelGlob::compile(c.glob);
    ASSERT_TRUE(glob.has_value()) << c.glob;
    EXPECT_EQ(glob->matches(c.label), c.matched) << c.glob << " vs " << c.label;
  }
  // A bracket that never closes is a compile error, not a literal character.
  EXPECT_FALSE(LabelGlob::compile("identify-[0-9").has_value());
}

// A small table of the same shape as the shell's: one local-only command, one shared command.
constexpr std::string_view kMain[] = {"main"};
// The three window labels that the shared grants cover; "identify-*" labels appear only in
// kIdentify.
constexpr std::string_view kPosWindows[] = {"customer", "main", "menu"};
constexpr std::string_view kIdentify[] = {"identify-*"};
// Field order in each entry: local mark, URL pattern (empty for local entries), window globs,
// web-view globs.
constexpr GrantEntry kLocalMain[] = {{true, "", kMain, {}}};
constexpr GrantEntry kEverywhere[] = {{true, "", kPosWindows, {}},
                                      {false, "https://*.tendalo.app", kPosWindows, {}}};
constexpr GrantEntry kIdentifyOnly[] = {{true, "", {}, kIdentify}};
// Keys must be in strictly ascending byte order, as BuildingFailsOnBadTables checks.
// "apply_update" sorts before "builtin:event|listen" because 'a' < 'b', and "print_raw" sorts
// before "print_thermal" because 'r' < 't'.
constexpr CommandGrants kGrants[] = {{"apply_update", kLocalMain},
                                     {"builtin:event|listen", kEverywhere},
                                     {"print_raw", kEverywhere},
                                     {"print_thermal", kEverywhere},
                                     {"z_webview_only", kIdentifyOnly}};
// A denied entry with no window or web-view globs; DeniedEntriesRefuseOnlyTheCallsTheyMatch shows
// it refuses no call.
constexpr GrantEntry kDenyRemoteMenu[] = {
    {false, "https://*.tendalo.app", std::span<const std::string_view>{}, {}}};
constexpr std::string_view kMenu[] = {"menu"};
// Refuses print_raw only to the menu window on a tenant address. Local calls from menu are
// untouched because this entry is remote.
constexpr GrantEntry kDenyMenu[] = {{false, "https://*.tendalo.app", kMenu, {}}};
constexpr CommandGrants kDenied[] = {{"print_raw", kDenyMenu}, {"print_thermal", kDenyRemoteMenu}};

// The third field is the framework's local mark. local() pairs it with the shell's own page
// address; remote() leaves it false whatever the URL is.
CallOrigin local(std::string window) { return {std::move(window), "kurlo://pos.localhost/index.html", true}; }
CallOrigin remote(std::string window, std::string url) { return {std::move(window), std::move(url), false}; }

TEST(AccessCheck, AdmitsByCommandWindowAndOrigin) {
  // The built check is a callable that takes a command key and a CallOrigin and answers whether
  // that call is admitted.
  auto check = make_access_check(PermissionState{{}, kGrants, {}, true});
  ASSERT_TRUE(check.has_value()) << check.error();
  const std::string tenant = "https://acme.pos.tendalo.app/caja";
  EXPECT_TRUE((*check)("apply_update", local("main")));
  EXPECT_FALSE((*check)("apply_update", local("customer")));
  // apply_update has only a local entry, so the same window is refused once its origin is remote.
  EXPECT_FALSE((*check)("apply_update", remote("main", tenant)));
  EXPECT_TRUE((*check)("print_raw", remote("menu", tenant)));
  EXPECT_TRUE((*check)("builtin:event|listen", local("customer")));
  // identify-0 is not among kPosWindows, so no print_raw entry covers it, even on the tenant
  // address.
  EXPECT_FALSE((*check)("print_raw", remote("identify-0", tenant)));
  EXPECT_FALSE((*check)("print_raw", remote("main", "https://tendalo.app/")));
  // Keys compare exactly.
  EXPECT_FALSE((*check)("PRINT_RAW", local("main")));
  EXPECT_FALSE((*check)("print_raw ", local("main")));
  EXPECT_FALSE((*check)("", local("main")));
  EXPECT_FALSE((*check)("unknown_command", local("main")));
  // A frame on the local origin that the framework did not mark local is judged as remote.
  EXPECT_FALSE((*check)("print_raw", remote("main", "kurlo://pos.localhost/index.html")));
  // Web-view patterns are matched against the label of the calling view.
  EXPECT_TRUE((*check)("z_webview_only", local("identify-3")));
  EXPECT_FALSE((*check)("z_webview_only", local("main")));
}

TEST(AccessCheck, ResolveAnswersTheMatchingEntries) {
  auto checker = PermissionChecker::build(PermissionState{{}, kGrants, {}, true});
  ASSERT_TRUE(checker.has_value());
  auto entries = checker->resolve("print_raw", remote("main", "https://acme.pos.tendalo.app/"));
  ASSERT_TRUE(entries.has_value());
  // Of kEverywhere's two print_raw entries, only the remote one can match a remote call, so
  // exactly one comes back.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_FALSE((*entries)[0].local);
  EXPECT_EQ((*entries)[0].url_pattern, "https://*.tendalo.app");
  // No entry admits plain http, so resolve answers with no value at all.
  EXPECT_FALSE(checker->resolve("print_raw", remote("main", "http://acme.pos.tendalo.app/")).has_value());
}

TEST(AccessCheck, DeniedEntriesRefuseOnlyTheCallsTheyMatch) {
  auto check = make_access_check(PermissionState{{}, kGrants, kDenied, true});
  ASSERT_TRUE(check.has_value()) << check.error();
  const std::string tenant = "https://acme.pos.tendalo.app/";
  // print_raw from a remote menu matches a grant in kEverywhere and also kDenyMenu, and the denied
  // entry refuses it.
  EXPECT_FALSE((*check)("print_raw", remote("menu", tenant)));
  EXPECT_TRUE((*check)("print_raw", remote("main", tenant)));
  EXPECT_TRUE((*check)("print_raw", local("menu")));
  // A denied entry without labels matches no call.
  EXPECT_TRUE((*check)("print_thermal", remote("menu", tenant)));
}

// Building fails if any URL pattern or glob fails to compile, or if command keys are out of order
// or repeated.
TEST(AccessCheck, BuildingFailsOnBadTables) {
  static constexpr GrantEntry kBadPattern[] = {{false, "https://(a|b).com", kMain, {}}};
  static constexpr CommandGrants kBadPatternTable[] = {{"x", kBadPattern}};
  EXPECT_FALSE(make_access_check(PermissionState{{}, kBadPatternTable, {}, true}).has_value());

  static constexpr std::string_view kBadGlob[] = {"main["};
  static constexpr GrantEntry kBadGlobEntry[] = {{true, "", kBadGlob, {}}};
  static constexpr CommandGrants kBadGlobTable[] = {{"x", kBadGlobEntry}};
  EXPECT_FALSE(make_access_check(PermissionState{{}, kBadGlobTable, {}, true}).has_value());

  static constexpr CommandGrants kUnordered[] = {{"b", kLocalMain}, {"a", kLocalMain}};
  EXPECT_FALSE(make_access_check(PermissionState{{}, kUnordered, {}, true}).has_value());
  static constexpr CommandGrants kTwice[] = {{"a", kLocalMain}, {"a", kLocalMain}};
  EXPECT_FALSE(make_access_check(PermissionState{{}, kTwice, {}, true}).has_value());
}

// What a window may come back on after its web process ends: a page some grant admits there.
TEST(PageCheck, AdmitsAnOriginThatSomeCommandAdmitsInThatWindow) {
  // With kDenied in place, a remote menu page stays admitted because builtin:event|listen and
  // print_thermal still grant menu there. A local identify-0 page is admitted through the web-view
  // glob of z_webview_only.
  auto admits = make_page_check(PermissionState{{}, kGrants, kDenied, true});
  ASSERT_TRUE(admits.has_value()) << admits.error();
  struct Case {
    CallOrigin origin;
    bool admitted;
  };
  // Admitted: an https tenant address in one of the three POS windows, or the local page. Refused:
  // blob:, about: and data: addresses, plain http, the bare domain and an unlisted window.
  for (const auto& c :
       {Case{remote("main", "https://acme.pos.tendalo.app/caja?x#y"), true},
        Case{remote("menu", "https://acme.pos.tendalo.app/"), true},
        Case{remote("customer", "https://acme.pos.tendalo.app/pantalla-cliente"), true},
        Case{local("main"), true}, Case{local("identify-0"), true},
        Case{remote("identify-0", "https://acme.pos.tendalo.app/"), false},
        Case{remote("main", "http://acme.pos.tendalo.app/"), false},
        Case{remote("main", "https://tendalo.app/"), false},
        Case{remote("main", "https://pay.example/"), false},
        Case{remote("main", "blob:https://acme.pos.tendalo.app/4f6e"), false},
        Case{remote("main", "about:blank"), false}, Case{remote("main", "data:text/html,x"), false},
        Case{remote("other", "https://acme.pos.tendalo.app/"), false}}) {
    EXPECT_EQ((*admits)(c.origin), c.admitted) << c.origin.window_label << " " << c.origin.frame_url;
  }
  // With no tables, no page is admitted, not even the local one.
  EXPECT_FALSE((*make_page_check(PermissionState{}))(local("main")));
}

// A default PermissionState still builds, and the check it gives refuses every call.
TEST(AccessCheck, EmptyTableRefusesEverything) {
  auto check = make_access_check(PermissionState{});
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE((*check)("print_raw", local("main")));
}

}  // namespace
}  // namespace kurlo::shell
