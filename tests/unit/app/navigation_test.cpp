#include "app/navigation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kurlo::app {
namespace {

struct LinkCase {
  const char* url;
  const char* opened;  // nullptr: refused with "No se pudo abrir el enlace", nothing opened
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class OpenExternal : public testing::TestWithParam<LinkCase> {};

TEST_P(OpenExternal, OpensOnlyNormalisedHttpsAddresses) {
  const auto& c = GetParam();
  std::vector<std::string> opened;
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
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(opened, std::vector<std::string>{c.opened});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, OpenExternal,
    testing::Values(LinkCase{"https://example.com", "https://example.com/"},
                    LinkCase{"HTTPS://example.com/a", "https://example.com/a"},
                    LinkCase{"https://WWW.Example.COM/Ruta?Q=1#Sec", "https://www.example.com/Ruta?Q=1#Sec"},
                    LinkCase{"HtTpS://Acme.POS.example.com:443/x/../y", "https://acme.pos.example.com/y"},
                    LinkCase{"https://example.com:8443/", "https://example.com:8443/"},
                    LinkCase{"https://192.168.0.10/recibo", "https://192.168.0.10/recibo"},
                    LinkCase{"https://0x7f.1/", "https://127.0.0.1/"},
                    LinkCase{"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443/"},
                    LinkCase{"https://[::1]/", "https://[::1]/"},
                    LinkCase{"  https://example.com/a b\n", "https://example.com/a%20b"},
                    LinkCase{"https://example.com/?q=\"x\"", "https://example.com/?q=%22x%22"},
                    LinkCase{"https:example.com", "https://example.com/"},
                    LinkCase{"https://user@example.com/", "https://user@example.com/"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, OpenExternal,
    testing::Values(LinkCase{"http://example.com/", nullptr}, LinkCase{"HTTP://EXAMPLE.COM/", nullptr},
                    LinkCase{"mailto:ventas@example.com", nullptr}, LinkCase{"tel:+34600000000", nullptr},
                    LinkCase{"/ventas/hoy?caja=1", nullptr}, LinkCase{"ventas/hoy", nullptr},
                    LinkCase{"//example.com/", nullptr}, LinkCase{"?q=1", nullptr}, LinkCase{"#top", nullptr},
                    LinkCase{"not a url at all", nullptr}, LinkCase{"", nullptr}, LinkCase{"   ", nullptr},
                    LinkCase{"https://", nullptr}, LinkCase{"https:///", nullptr},
                    LinkCase{"https://exa mple.com/", nullptr},
                    LinkCase{"https://example.com:99999/", nullptr}, LinkCase{"https://[::1/", nullptr},
                    LinkCase{"https://300.1.1.1/", nullptr}, LinkCase{"file:///etc/passwd", nullptr},
                    LinkCase{"javascript:alert(1)", nullptr}, LinkCase{"data:text/html,<b>x</b>", nullptr},
                    LinkCase{"ftp://example.com/", nullptr}, LinkCase{"wss://example.com/", nullptr},
                    LinkCase{"kurlo://pos.localhost/", nullptr}, LinkCase{"https-x://example.com/", nullptr},
                    LinkCase{"https://münchen.de/", nullptr}));

TEST(OpenExternal, ReportsTheSystemsFailure) {
  auto result = open_external_with("https://example.com/x", [](const std::string&) -> Status {
    return fail("No application is registered as handling this file");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No se pudo abrir el enlace: No application is registered as handling this file");
}

}  // namespace
}  // namespace kurlo::app
