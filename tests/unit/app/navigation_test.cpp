/*
 * Tests open_external_with, which takes a link and a function that opens an address. Only https
 * links reach the opener, and they arrive in normalised form. Every other link is refused with the
 * fixed message "No se pudo abrir el enlace", and the opener is never called. Both tables run
 * through one parameterised test. A separate test shows how the opener's own failure text is
 * reported.
 */
#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.hpp"

namespace kurlo::app {
namespace {

struct LinkCase {
  const char* name;
  const char* url;
  const char* opened;  // nullptr: refused with "No se pudo abrir el enlace", nothing opened
};

// The URL is printed in quotes so that the blank, empty and space-padded cases can be told apart
// in failure output.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class OpenExternal : public testing::TestWithParam<LinkCase> {};

TEST_P(OpenExternal, OpensOnlyNormalisedHttpsAddresses) {
  const auto& c = GetParam();
  std::vector<std::string> opened;
  // The opener records each address it gets and succeeds. The test can then check that it ran
  // exactly once with the expected text, or never ran.
  auto result = open_external_with(c.url, [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  });
  if (c.opened == nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No se pudo abrir el enlace");
    EXPECT_TRUE(opened.empty());
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    // On success the result holds a null Json value, not the address that was opened.
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, OpenExternal,
    testing::Values(LinkCase{"BareHost", "https://example.com", "https://example.com/"},
                    LinkCase{"SchemeInCapitals", "HTTPS://example.com/a", "https://example.com/a"},
                    LinkCase{"HostLowerCasedPathKept", "https://WWW.Example.COM/Ruta?Q=1#Sec",
                             "https://www.example.com/Ruta?Q=1#Sec"},
                    LinkCase{"DefaultPortAndDotSegments", "HtTpS://Acme.POS.example.com:443/x/../y",
                             "https://acme.pos.example.com/y"},
                    LinkCase{"OtherPort", "https://example.com:8443/", "https://example.com:8443/"},
                    LinkCase{"Ipv4Host", "https://192.168.0.10/recibo", "https://192.168.0.10/recibo"},
                    LinkCase{"HexIpv4Host", "https://0x7f.1/", "https://127.0.0.1/"},
                    LinkCase{"Ipv6HostAndPort", "https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443/"},
                    LinkCase{"Ipv6Loopback", "https://[::1]/", "https://[::1]/"},
                    LinkCase{"SurroundingSpaceAndSpaceInPath", "  https://example.com/a b\n",
                             "https://example.com/a%20b"},
                    LinkCase{"QuotesInQuery", "https://example.com/?q=\"x\"",
                             "https://example.com/?q=%22x%22"},
                    LinkCase{"NoSlashes", "https:example.com", "https://example.com/"},
                    LinkCase{"UserName", "https://user@example.com/", "https://user@example.com/"}),
    test::CaseName());

// Any scheme other than https is refused, including plain http, look-alikes and the application's
// own scheme. Relative and scheme-relative forms are refused, as are hosts that are empty or
// contain spaces. So are port 99999, an IPv4 part above 255, an unclosed IPv6 bracket and a
// non-ASCII host, which is refused rather than converted.
INSTANTIATE_TEST_SUITE_P(Refused, OpenExternal,
                         testing::Values(LinkCase{"Http", "http://example.com/", nullptr},
                                         LinkCase{"HttpInCapitals", "HTTP://EXAMPLE.COM/", nullptr},
                                         LinkCase{"Mailto", "mailto:ventas@example.com", nullptr},
                                         LinkCase{"Tel", "tel:+34600000000", nullptr},
                                         LinkCase{"AbsolutePath", "/ventas/hoy?caja=1", nullptr},
                                         LinkCase{"RelativePath", "ventas/hoy", nullptr},
                                         LinkCase{"SchemeRelative", "//example.com/", nullptr},
                                         LinkCase{"QueryOnly", "?q=1", nullptr},
                                         LinkCase{"FragmentOnly", "#top", nullptr},
                                         LinkCase{"NotAUrl", "not a url at all", nullptr},
                                         LinkCase{"Empty", "", nullptr}, LinkCase{"Blank", "   ", nullptr},
                                         LinkCase{"NoHost", "https://", nullptr},
                                         LinkCase{"NoHostThreeSlashes", "https:///", nullptr},
                                         LinkCase{"SpaceInHost", "https://exa mple.com/", nullptr},
                                         LinkCase{"PortOutOfRange", "https://example.com:99999/", nullptr},
                                         LinkCase{"UnclosedIpv6", "https://[::1/", nullptr},
                                         LinkCase{"Ipv4OutOfRange", "https://300.1.1.1/", nullptr},
                                         LinkCase{"File", "file:///etc/passwd", nullptr},
                                         LinkCase{"Javascript", "javascript:alert(1)", nullptr},
                                         LinkCase{"Data", "data:text/html,<b>x</b>", nullptr},
                                         LinkCase{"Ftp", "ftp://example.com/", nullptr},
                                         LinkCase{"Wss", "wss://example.com/", nullptr},
                                         LinkCase{"OwnScheme", "kurlo://pos.localhost/", nullptr},
                                         LinkCase{"LookAlikeScheme", "https-x://example.com/", nullptr},
                                         LinkCase{"NonAsciiHost", "https://münchen.de/", nullptr}),
                         test::CaseName());

// The opener's error follows the fixed message after ": ", so the user sees both.
TEST(OpenExternal, ReportsTheSystemsFailure) {
  auto result = open_external_with("https://example.com/x", [](const std::string&) -> Status {
    return fail("No application is registered as handling this file");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No se pudo abrir el enlace: No application is registered as handling this file");
}

}  // namespace
}  // namespace kurlo::app
