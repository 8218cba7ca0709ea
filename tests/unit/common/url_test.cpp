#include "common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/case_name.hpp"

namespace kurlo {
namespace {

struct HrefCase {
  const char* name;
  const char* input;
  const char* href;  // nullptr: the parse must fail
};

void PrintTo(const HrefCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class AbsoluteUrl : public testing::TestWithParam<HrefCase> {};

TEST_P(AbsoluteUrl, SerialisesAsBrowsersDo) {
  const auto& c = GetParam();
  auto url = Url::parse(c.input);
  if (c.href == nullptr) {
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    EXPECT_FALSE(url.error().empty());
  } else {
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    // The written form reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->href(), url->href());
  }
}

INSTANTIATE_TEST_SUITE_P(
    SchemeHostPort, AbsoluteUrl,
    testing::Values(
        HrefCase{"SchemeAndHostInCapitals", "HTTPS://EXAMPLE.COM", "https://example.com/"},
        HrefCase{"MixedCaseKeepsPathQueryFragment", "HtTpS://ExAmPlE.CoM/PaTh?QuErY#FrAg",
                 "https://example.com/PaTh?QuErY#FrAg"},
        HrefCase{"HttpDefaultPortDropped", "http://example.com:80/", "http://example.com/"},
        HrefCase{"HttpsDefaultPortDropped", "https://example.com:443/x", "https://example.com/x"},
        HrefCase{"DefaultPortWithLeadingZeroDropped", "https://example.com:0443/", "https://example.com/"},
        HrefCase{"WsDefaultPortDropped", "ws://example.com:80/", "ws://example.com/"},
        HrefCase{"WssDefaultPortDropped", "wss://example.com:443/", "wss://example.com/"},
        HrefCase{"FtpDefaultPortDropped", "ftp://example.com:21/", "ftp://example.com/"},
        HrefCase{"OtherSchemesDefaultPortKept", "https://example.com:80/", "https://example.com:80/"},
        HrefCase{"PortWithoutPath", "http://example.com:8080", "http://example.com:8080/"},
        HrefCase{"EmptyPort", "http://example.com:", "http://example.com/"},
        HrefCase{"LargestPort", "http://example.com:65535/", "http://example.com:65535/"},
        HrefCase{"PortAbove65535", "http://example.com:65536/", nullptr},
        HrefCase{"PortOfTwentyDigits", "http://example.com:99999999999999999999/", nullptr},
        HrefCase{"PortWithLetter", "http://example.com:8a/", nullptr},
        HrefCase{"NegativePort", "http://example.com:-1/", nullptr},
        HrefCase{"NoSlashes", "http:example.com", "http://example.com/"},
        HrefCase{"MixedSlashesAndBackslashes", "http:/\\/\\example.com", "http://example.com/"},
        HrefCase{"ThreeSlashes", "http:///example.com/", "http://example.com/"},
        HrefCase{"SurroundingSpaceAndNewline", "  http://example.com/ \n", "http://example.com/"},
        HrefCase{"TabNewlineAndReturnInside", "ht\ttp://exa\nmple.com/p\r", "http://example.com/p"},
        HrefCase{"HttpWithoutHost", "http://", nullptr}, HrefCase{"HttpsWithoutHost", "https://", nullptr},
        HrefCase{"UserWithoutHost", "http://user@/x", nullptr},
        HrefCase{"PortWithoutHost", "http://:80/", nullptr},
        HrefCase{"SpaceInHost", "http://exa mple.com/", nullptr},
        HrefCase{"LessThanInHost", "http://exa<mple.com/", nullptr},
        HrefCase{"CaretInHost", "http://exa^mple.com/", nullptr},
        HrefCase{"EncodedNulInHost", "http://exa%00mple.com/", nullptr},
        HrefCase{"EncodedLetterInHost", "http://ex%41mple.com", "http://example.com/"},
        HrefCase{"DoublyEncodedHost", "http://ex%2541mple.com", nullptr},
        HrefCase{"PunycodeHost", "http://xn--mnchen-3ya.de/", "http://xn--mnchen-3ya.de/"},
        HrefCase{"NonAsciiHost", "http://münchen.de/", nullptr},
        HrefCase{"EncodedNonAsciiHost", "http://m%C3%BCnchen.de/", nullptr},
        HrefCase{"NotAUrl", "not a url", nullptr}, HrefCase{"Empty", "", nullptr},
        HrefCase{"NoScheme", "://x", nullptr}, HrefCase{"SchemeStartingWithDigit", "1http://x/", nullptr}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    CredentialsAndEncoding, AbsoluteUrl,
    testing::Values(
        HrefCase{"SpaceInPassword", "http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/"},
        HrefCase{"AtSignInUserName", "http://a@b@example.com/", "http://a%40b@example.com/"},
        HrefCase{"EmptyCredentials", "http://@example.com", "http://example.com/"},
        HrefCase{"EmptyUserAndPassword", "http://:@example.com", "http://example.com/"},
        HrefCase{"EmptyPassword", "http://user:@example.com", "http://user@example.com/"},
        HrefCase{"PasswordWithoutUser", "http://:pass@example.com", "http://:pass@example.com/"},
        HrefCase{"SpaceInPath", "http://example.com/a b", "http://example.com/a%20b"},
        HrefCase{"PathSpecialCharacters", "http://example.com/{}^`\"<>",
                 "http://example.com/%7B%7D%5E%60%22%3C%3E"},
        HrefCase{"InvalidEscapesKept", "http://example.com/%zz%2F", "http://example.com/%zz%2F"},
        HrefCase{"NonAsciiInPath", "http://example.com/é", "http://example.com/%C3%A9"},
        HrefCase{"SpecialQueryEncodesQuote", "http://example.com/?a b'c\"",
                 "http://example.com/?a%20b%27c%22"},
        HrefCase{"OtherQueryKeepsQuote", "foo://host/?a b'c", "foo://host/?a%20b'c"},
        HrefCase{"NonAsciiInQuery", "http://example.com/?q=é", "http://example.com/?q=%C3%A9"},
        HrefCase{"FragmentEncoding", "http://example.com/#a b`<?#", "http://example.com/#a%20b%60%3C?#"},
        HrefCase{"EmptyQueryAndFragment", "http://example.com/?#", "http://example.com/?#"}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Paths, AbsoluteUrl,
    testing::Values(HrefCase{"DotSegments", "http://example.com/a/./b/../c", "http://example.com/a/c"},
                    HrefCase{"EncodedDoubleDot", "http://example.com/a/%2e%2E/b", "http://example.com/b"},
                    HrefCase{"HalfEncodedDoubleDot", "http://example.com/a/.%2e/b", "http://example.com/b"},
                    HrefCase{"TrailingDoubleDot", "http://example.com/foo/..", "http://example.com/"},
                    HrefCase{"TrailingDot", "http://example.com/foo/.", "http://example.com/foo/"},
                    HrefCase{"TrailingEncodedDot", "http://example.com/foo/%2e", "http://example.com/foo/"},
                    HrefCase{"DoubleDotsAboveRoot", "http://example.com/../../x", "http://example.com/x"},
                    HrefCase{"DoubleDotBeforeQuery", "http://example.com/a/..?q", "http://example.com/?q"},
                    HrefCase{"ThreeDotsAreAName", "http://example.com/...", "http://example.com/..."},
                    HrefCase{"BackslashesAsSlashes", "http://example.com\\foo\\bar",
                             "http://example.com/foo/bar"},
                    HrefCase{"EmptySegmentsKept", "http://example.com//a//b", "http://example.com//a//b"},
                    HrefCase{"BackslashInOtherSchemesHost", "foo://host\\a\\b", nullptr},
                    HrefCase{"BackslashInOtherSchemesPath", "foo://host/a\\b", "foo://host/a\\b"},
                    HrefCase{"DotSegmentsInOtherScheme", "foo://host/a/../b", "foo://host/b"}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Ipv4Hosts, AbsoluteUrl,
    testing::Values(HrefCase{"DottedDecimal", "http://192.168.0.1", "http://192.168.0.1/"},
                    HrefCase{"LoopbackWithPort", "https://127.0.0.1:8443/x", "https://127.0.0.1:8443/x"},
                    HrefCase{"HexAndShortForm", "http://0x7f.1", "http://127.0.0.1/"},
                    HrefCase{"SingleNumber", "http://2130706433", "http://127.0.0.1/"},
                    HrefCase{"OctalPart", "http://0177.0.0.1", "http://127.0.0.1/"},
                    HrefCase{"SingleHexNumber", "http://0x7F000001", "http://127.0.0.1/"},
                    HrefCase{"ThreeParts", "http://192.168.257", "http://192.168.1.1/"},
                    HrefCase{"TrailingDotDropped", "http://1.2.3.4.", "http://1.2.3.4/"},
                    HrefCase{"EmptyHex", "http://0x", "http://0.0.0.0/"},
                    HrefCase{"LargestNumber", "http://4294967295", "http://255.255.255.255/"},
                    HrefCase{"NumberAbove32Bits", "http://4294967296", nullptr},
                    HrefCase{"PartAbove255", "http://256.0.0.1", nullptr},
                    HrefCase{"FiveParts", "http://1.2.3.4.5", nullptr},
                    HrefCase{"InvalidOctalDigit", "http://1.2.3.09", nullptr},
                    HrefCase{"DomainEndingInBadNumber", "http://foo.09", nullptr},
                    HrefCase{"DomainEndingInHexPrefix", "http://foo.0x", nullptr},
                    HrefCase{"EmptyPart", "http://1..2/", nullptr},
                    HrefCase{"NumberLikeFirstLabel", "http://09.com/", "http://09.com/"},
                    HrefCase{"Ipv4LikeDomain", "http://1.2.3.4.com/", "http://1.2.3.4.com/"},
                    HrefCase{"OtherSchemesOpaqueHost", "foo://1.2.3.4/", "foo://1.2.3.4/"}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Ipv6Hosts, AbsoluteUrl,
    testing::Values(
        HrefCase{"Loopback", "http://[::1]", "http://[::1]/"},
        HrefCase{"FullFormWithPort", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        HrefCase{"UpperCaseHex", "https://[2001:DB8::1]/", "https://[2001:db8::1]/"},
        HrefCase{"EmbeddedIpv4", "http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
        HrefCase{"LongestZeroRunCompressed", "http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
        HrefCase{"FirstOfEqualRunsCompressed", "http://[0:0:1:0:0:1:0:0]", "http://[::1:0:0:1:0:0]/"},
        HrefCase{"SingleZeroNotCompressed", "http://[1:2:3:4:5:6:7:0]", "http://[1:2:3:4:5:6:7:0]/"},
        HrefCase{"AllZeros", "http://[::]", "http://[::]/"},
        HrefCase{"LeadingZerosDropped", "http://[0001:0002::00ff]", "http://[1:2::ff]/"},
        HrefCase{"OtherSchemes", "foo://[::1]/", "foo://[::1]/"},
        HrefCase{"Unclosed", "http://[::1", nullptr}, HrefCase{"SingleLeadingColon", "http://[:1]", nullptr},
        HrefCase{"NinePieces", "http://[1:2:3:4:5:6:7:8:9]", nullptr},
        HrefCase{"SevenPieces", "http://[1:2:3:4:5:6:7]", nullptr},
        HrefCase{"ShortEmbeddedIpv4", "http://[::1.2.3]", nullptr},
        HrefCase{"EmbeddedIpv4PartAbove255", "http://[::1.2.3.256]", nullptr},
        HrefCase{"EmbeddedIpv4LeadingZero", "http://[::01.2.3.4]", nullptr},
        HrefCase{"TwoCompressions", "http://[1::2::3]", nullptr},
        HrefCase{"NonHexDigit", "http://[g::1]", nullptr},
        HrefCase{"FiveDigitPiece", "http://[12345::1]", nullptr},
        HrefCase{"TextAfterBracket", "http://[::1]x/", nullptr},
        HrefCase{"EmptyBrackets", "http://[]", nullptr}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    OpaqueAndOwnSchemes, AbsoluteUrl,
    testing::Values(
        HrefCase{"Mailto", "mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        HrefCase{"MailtoInCapitalsWithSpace", "MAILTO:x@y.z?subject=a b", "mailto:x@y.z?subject=a%20b"},
        HrefCase{"TelKeepsSpaces", "tel:+34 600 000 000", "tel:+34 600 000 000"},
        HrefCase{"Javascript", "javascript:alert(1)", "javascript:alert(1)"},
        HrefCase{"DataEncodesNonAscii", "data:text/html,<b>é</b>", "data:text/html,<b>%C3%A9</b>"},
        HrefCase{"OwnScheme", "kurlo://pos.localhost/", "kurlo://pos.localhost/"},
        HrefCase{"OwnSchemeWithFragment", "kurlo://pos.localhost/#olvidar", "kurlo://pos.localhost/#olvidar"},
        HrefCase{"OwnSchemeHostCaseKept", "KURLO://POS.localhost/x", "kurlo://POS.localhost/x"},
        HrefCase{"NonAsciiOpaqueHostEncoded", "sc://ñ/", "sc://%C3%B1/"},
        HrefCase{"SpaceInOpaqueHost", "sc://a b/", nullptr},
        HrefCase{"EmptyOpaqueHost", "sc:///x", "sc:///x"},
        HrefCase{"PathStartingWithDotSlash", "non-spec:/.//p", "non-spec:/.//p"},
        HrefCase{"DoubleDotBeforeEmptySegment", "non-spec:/a/..//p", "non-spec:/.//p"}),
    test::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Files, AbsoluteUrl,
    testing::Values(HrefCase{"DriveLetterDotSegments", "file:///C:/x/../y", "file:///C:/y"},
                    HrefCase{"DoubleDotsStopAtDrive", "file:///C:/../..", "file:///C:/"},
                    HrefCase{"LocalhostDropped", "file://localhost/etc", "file:///etc"},
                    HrefCase{"FileDoubleDotsAboveRoot", "file:///a/b/../../..", "file:///"},
                    HrefCase{"DriveWithBackslash", "file:c:\\foo", "file:///c:/foo"},
                    HrefCase{"PipeAsDriveColon", "file://C|/x", "file:///C:/x"},
                    HrefCase{"ServerShare", "FILE://Server/share", "file://server/share"},
                    HrefCase{"FileSpaceInPath", "file:/tmp/a b", "file:///tmp/a%20b"}),
    test::CaseName());

struct RelativeCase {
  const char* name;
  const char* base;
  const char* input;
  const char* href;  // nullptr: must fail
};

void PrintTo(const RelativeCase& c, std::ostream* os) {
  *os << '"' << c.input << "\" on \"" << c.base << '"';
}

class RelativeUrl : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeUrl, ResolvesAgainstTheBase) {
  const auto& c = GetParam();
  auto base = Url::parse(c.base);
  ASSERT_TRUE(base.has_value()) << base.error();
  auto url = base->join(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << url->href();
  } else {
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
  }
  // Both overloads of parse agree.
  auto by_text = Url::parse(c.input, std::string_view(c.base));
  EXPECT_EQ(by_text.has_value(), url.has_value());
  if (by_text && url) {
    EXPECT_EQ(by_text->href(), url->href());
  }
}

constexpr const char* kShop = "https://shop.example.com/a/b?x#y";

INSTANTIATE_TEST_SUITE_P(
    References, RelativeUrl,
    testing::Values(
        RelativeCase{"AbsolutePathWithQuery", kShop, "/path?query", "https://shop.example.com/path?query"},
        RelativeCase{"AbsolutePathOfCustomerScreen", kShop, "/pantalla-cliente?output=menu",
                     "https://shop.example.com/pantalla-cliente?output=menu"},
        RelativeCase{"SiblingName", kShop, "c", "https://shop.example.com/a/c"},
        RelativeCase{"ParentFolder", kShop, "../c", "https://shop.example.com/c"},
        RelativeCase{"ParentsAboveRoot", kShop, "../../../c", "https://shop.example.com/c"},
        RelativeCase{"CurrentFolder", kShop, "./", "https://shop.example.com/a/"},
        RelativeCase{"QueryOnly", kShop, "?q", "https://shop.example.com/a/b?q"},
        RelativeCase{"FragmentOnly", kShop, "#f", "https://shop.example.com/a/b?x#f"},
        RelativeCase{"Empty", kShop, "", "https://shop.example.com/a/b?x"},
        RelativeCase{"SchemeRelative", kShop, "//other.com/p", "https://other.com/p"},
        RelativeCase{"SchemeRelativeWithBackslashes", kShop, "\\\\other.com\\p", "https://other.com/p"},
        RelativeCase{"SameSchemeWithoutSlashes", kShop, "https:p", "https://shop.example.com/a/p"},
        RelativeCase{"SameSchemeAbsolutePath", kShop, "https:/p", "https://shop.example.com/p"},
        RelativeCase{"OtherSchemeWithoutSlashes", kShop, "http:p", "http://p/"},
        RelativeCase{"OtherSchemeOpaque", kShop, "mailto:x", "mailto:x"},
        RelativeCase{"BaseWithPort", "https://h.com:8443/a", "/b", "https://h.com:8443/b"},
        RelativeCase{"BaseWithCredentials", "https://u:p@h.com/a", "/b", "https://u:p@h.com/b"},
        RelativeCase{"OwnSchemeBase", "kurlo://pos.localhost/index.html", "identificar.html",
                     "kurlo://pos.localhost/identificar.html"},
        RelativeCase{"FragmentOnOpaqueBase", "mailto:x", "#f", "mailto:x#f"},
        RelativeCase{"PathOnOpaqueBase", "mailto:x", "y", nullptr},
        RelativeCase{"FileDriveAbsolutePath", "file:///C:/a/b", "/c", "file:///C:/c"},
        RelativeCase{"FileSibling", "file:///tmp/a", "b", "file:///tmp/b"},
        RelativeCase{"FileQuery", "file:///tmp/a", "?q", "file:///tmp/a?q"}),
    test::CaseName());

TEST(Url, RelativeReferenceWithoutBaseFailsWithAReason) {
  for (const char* text : {"/path?query", "relative/path", "?q", "#f"}) {
    auto url = Url::parse(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error(), "dirección relativa sin dirección base") << text;
  }
}

TEST(Url, FailureTextsNameTheCause) {
  struct Case {
    const char* input;
    const char* error;
  };
  for (const auto& c : {Case{"http://münchen.de/", "host con caracteres no ASCII (no admitido)"},
                        Case{"http://example.com:70000/", "el puerto está fuera de rango"},
                        Case{"http://example.com:1x/", "puerto inválido"}, Case{"http:///", "falta el host"},
                        Case{"http://[::1/", "dirección IPv6 sin cerrar"},
                        Case{"http://[1::2::3]/", "dirección IPv6 inválida"},
                        Case{"http://1.2.3.300/", "dirección IPv4 inválida"},
                        Case{"http://a|b/", "carácter «|» no permitido en el host"},
                        Case{"http://a%01b/", "carácter de control U+0001 no permitido en el host"}}) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(Url, AccessorsGiveTheParts) {
  auto url = Url::parse("HTTPS://User:Pw@Shop.Example.COM:8443/a/./b/../c?x=1&y=%20#top");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host(), std::optional<std::string>("shop.example.com"));
  EXPECT_EQ(url->host_kind(), HostKind::kDomain);
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), std::optional<std::string>("x=1&y=%20"));
  EXPECT_EQ(url->fragment(), std::optional<std::string>("top"));
  EXPECT_EQ(url->origin(), "https://shop.example.com:8443");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());

  auto bare = Url::parse("https://a.com");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path(), "/");
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->query(), std::nullopt);
  EXPECT_EQ(bare->fragment(), std::nullopt);

  // An empty query or fragment is still there, and is written back.
  auto empty = Url::parse("https://a.com/?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(empty->fragment(), std::optional<std::string>(""));

  auto mail = Url::parse("mailto:a@b.c");
  ASSERT_TRUE(mail.has_value());
  EXPECT_EQ(mail->scheme(), "mailto");
  EXPECT_EQ(mail->host(), std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "a@b.c");
}

TEST(Url, HostKinds) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* host;
  };
  for (const auto& c : {Case{"https://a.b/", HostKind::kDomain, "a.b"},
                        Case{"https://10.0.0.1/", HostKind::kIpv4, "10.0.0.1"},
                        Case{"https://[::1]/", HostKind::kIpv6, "[::1]"},
                        Case{"kurlo://pos.localhost/", HostKind::kOpaque, "pos.localhost"},
                        Case{"sc:///x", HostKind::kEmpty, ""}, Case{"file:///x", HostKind::kEmpty, ""}}) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    EXPECT_EQ(url->host(), std::optional<std::string>(c.host)) << c.input;
  }
}

TEST(Url, Origins) {
  struct Case {
    const char* input;
    const char* origin;
  };
  for (const auto& c :
       {Case{"https://EXAMPLE.com:443/p?q#f", "https://example.com"},
        Case{"http://example.com:8080/", "http://example.com:8080"},
        Case{"wss://[::1]:9000/", "wss://[::1]:9000"}, Case{"kurlo://pos.localhost/", "null"},
        Case{"file:///x", "null"}, Case{"mailto:x", "null"}, Case{"blob:https://a.com/uuid", "https://a.com"},
        Case{"blob:kurlo://pos.localhost/uuid", "null"}}) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->origin(), c.origin) << c.input;
  }
}

TEST(Url, EncodeSetsDifferWhereTheRulesSayTheyDo) {
  const std::string all = " \"#'<>?`{}^/:;=@[\\]|$&+,%~";
  EXPECT_EQ(percent_encode(all, EncodeSet::kC0Control), all);
  EXPECT_EQ(percent_encode(all, EncodeSet::kFragment), "%20%22#'%3C%3E?%60{}^/:;=@[\\]|$&+,%~");
  EXPECT_EQ(percent_encode(all, EncodeSet::kQuery), "%20%22%23'%3C%3E?`{}^/:;=@[\\]|$&+,%~");
  EXPECT_EQ(percent_encode(all, EncodeSet::kSpecialQuery), "%20%22%23%27%3C%3E?`{}^/:;=@[\\]|$&+,%~");
  EXPECT_EQ(percent_encode(all, EncodeSet::kPath), "%20%22%23'%3C%3E%3F%60%7B%7D%5E/:;=@[\\]|$&+,%~");
  EXPECT_EQ(percent_encode(all, EncodeSet::kUserinfo),
            "%20%22%23'%3C%3E%3F%60%7B%7D%5E%2F%3A%3B%3D%40%5B%5C%5D%7C$&+,%~");
  EXPECT_EQ(percent_encode(all, EncodeSet::kComponent),
            "%20%22%23'%3C%3E%3F%60%7B%7D%5E%2F%3A%3B%3D%40%5B%5C%5D%7C%24%26%2B%2C%25~");
  EXPECT_EQ(percent_encode("\x01\x7f\xc3\xa9", EncodeSet::kC0Control), "%01%7F%C3%A9");
  EXPECT_EQ(percent_decode("%41%2f%zz%4"), "A/%zz%4");
}

TEST(Url, Ipv6Serialisation) {
  auto a = parse_ipv6("2001:db8:0:0:1:0:0:1");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(serialize_ipv6(*a), "2001:db8::1:0:0:1");
  auto b = parse_ipv6("::ffff:1.2.3.4");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(serialize_ipv6(*b), "::ffff:102:304");
  EXPECT_EQ(serialize_ipv4(0x7f000001), "127.0.0.1");
}

}  // namespace
}  // namespace kurlo
