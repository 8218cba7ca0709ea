#include "shell/local_origin.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"

namespace kurlo::shell {
namespace {

struct OriginCase {
  const char* name;
  std::string address;
  // Any spelling of the local origin.
  bool local;
  // The one the local scheme handler serves.
  bool served;
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << '"' << c.address << '"'; }

class LocalOrigin : public testing::TestWithParam<OriginCase> {};

// The short cut for the addresses the bridge sees gives the parse's answer, and both give the table's.
TEST_P(LocalOrigin, EverySpellingIsLocalAndOnlyOneIsServed) {
  const auto& c = GetParam();
  auto parsed = Url::parse(c.address);
  EXPECT_EQ(parsed && is_local_origin(*parsed), c.local) << "parsed";
  EXPECT_EQ(is_local_url(c.address), c.local) << "read";
  EXPECT_EQ(parsed && is_served_local_origin(*parsed), c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LocalOrigin,
    testing::Values(
        // As the shell and its pages write it, and as the engine hands it over.
        OriginCase{"Root", "kurlo://pos.localhost/", true, true},
        OriginCase{"WithoutPath", "kurlo://pos.localhost", true, true},
        OriginCase{"Page", "kurlo://pos.localhost/index.html", true, true},
        OriginCase{"Fragment", "kurlo://pos.localhost/#olvidar", true, true},
        OriginCase{"QueryWithoutPath", "kurlo://pos.localhost?x=1", true, true},
        OriginCase{"FragmentWithoutPath", "kurlo://pos.localhost#olvidar", true, true},
        OriginCase{"PathAfterAnything", "kurlo://pos.localhost/a b/%zz/\\..?\x01#\xff", true, true},
        // The engine makes these the plain address before anyone sees them.
        OriginCase{"SchemeInCapitals", "KURLO://pos.localhost/#olvidar", true, true},
        OriginCase{"EmptyUserName", "kurlo://@pos.localhost/#olvidar", true, true},
        OriginCase{"EmptyPort", "kurlo://pos.localhost:/#olvidar", true, true},
        OriginCase{"LeadingBlank", " kurlo://pos.localhost/", true, true},
        OriginCase{"TabInHost", "kurlo://pos.local\thost/", true, true},
        // Spellings the engine keeps, each an origin of its own to it.
        OriginCase{"UserName", "kurlo://u@pos.localhost/#olvidar", true, false},
        OriginCase{"UserNameAndPassword", "kurlo://u:p@pos.localhost/#olvidar", true, false},
        OriginCase{"SchemeInCapitalsWithUserName", "KURLO://u@pos.localhost/#olvidar", true, false},
        OriginCase{"OwnHostAsUserName", "kurlo://pos.localhost@pos.localhost/", true, false},
        OriginCase{"Port", "kurlo://pos.localhost:443/#olvidar", true, false},
        OriginCase{"PortZero", "kurlo://pos.localhost:0/#olvidar", true, false},
        OriginCase{"PortWithoutPath", "kurlo://pos.localhost:1", true, false},
        OriginCase{"EscapedDot", "kurlo://pos%2Elocalhost/#olvidar", true, false},
        OriginCase{"EscapedDotLowerCase", "kurlo://pos%2elocalhost/#olvidar", true, false},
        OriginCase{"EscapedLetter", "kurlo://%70os.localhost/", true, false},
        OriginCase{"HostInCapitals", "kurlo://POS.LOCALHOST/#olvidar", true, false},
        OriginCase{"HostInMixedCase", "kurlo://Pos.Localhost/", true, false},
        OriginCase{"EscapedCapital", "kurlo://%50OS.localhost/", true, false},
        OriginCase{"FinalDot", "kurlo://pos.localhost./#olvidar", true, false},
        OriginCase{"EscapedFinalDot", "kurlo://pos.localhost%2E/", true, false},
        OriginCase{"AllAtOnce", "KURLO://u:p@POS%2Elocalhost.:8443/#olvidar", true, false},
        // Not the local origin.
        OriginCase{"OtherHostStartingAlike", "kurlo://pos.localhost.evil/", false, false},
        OriginCase{"LongerHost", "kurlo://pos.localhostx/", false, false},
        OriginCase{"OwnHostAsUserNameOfAnother", "kurlo://pos.localhost@evil/", false, false},
        OriginCase{"OwnHostAsPasswordOfAnother", "kurlo://u:pos.localhost@evil/", false, false},
        OriginCase{"TwoFinalDots", "kurlo://pos.localhost../", false, false},
        OriginCase{"SubDomain", "kurlo://x.pos.localhost/", false, false},
        OriginCase{"ParentDomain", "kurlo://localhost/", false, false},
        OriginCase{"EscapedSlash", "kurlo://pos.localhost%2F/", false, false},
        OriginCase{"WideDot", "kurlo://pos%E3%80%82localhost/", false, false},
        OriginCase{"BackslashAfterHost", "kurlo://pos.localhost\\x/", false, false},
        OriginCase{"NoAuthority", "kurlo:pos.localhost/", false, false},
        OriginCase{"OneSlash", "kurlo:/pos.localhost/", false, false},
        OriginCase{"EmptyHost", "kurlo:///pos.localhost/", false, false},
        OriginCase{"OtherPortSyntax", "kurlo://pos.localhost:x/", false, false},
        OriginCase{"Https", "https://pos.localhost/", false, false},
        OriginCase{"Http", "http://pos.localhost/", false, false},
        OriginCase{"OtherScheme", "kurlox://pos.localhost/", false, false},
        OriginCase{"SchemeWithTab", "ku\trlo://u@pos.localhost/", true, false},
        OriginCase{"Blob", "blob:kurlo://pos.localhost/1234", false, false},
        OriginCase{"Tenant", "https://t1.pos.tendalo.localhost/", false, false},
        OriginCase{"AboutBlank", "about:blank", false, false},
        OriginCase{"Data", "data:text/html,kurlo://pos.localhost/", false, false},
        OriginCase{"Relative", "/index.html", false, false}, OriginCase{"Empty", "", false, false}),
    test::CaseName());

}  // namespace
}  // namespace kurlo::shell
