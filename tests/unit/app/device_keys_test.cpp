// Which device calls are calls to one device: the same key for every spelling that the transports
// take to one printer, relay or port, another key for anything else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "gate/gate.hpp"
#include "printer/device_key.hpp"
#include "support/case_name.hpp"
#include "support/scratch_dir.hpp"

namespace kurlo {
namespace {

struct KeyCase {
  const char* name;
  // A printer target ({"kind": …}) or a gate target ({"transport": …}); "{dir}" stands for a folder
  // of the test's own, where "{dir}/impresora" is a symbolic link to /dev/null.
  const char* a;
  const char* b;
  bool same;
};

// Google Test calls this to print the parameter when a case fails, so the output shows both target
// texts.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.a << " / " << c.b; }

std::string key_of(std::string text, const std::string& dir) {
  // Replaces every "{dir}" (five characters) with the scratch folder before parsing, because the
  // JSON texts are written with the placeholder.
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  const Json target = Json::parse(text);
  // A "transport" key makes the text a gate target, and anything else is read as a printer target.
  // This lets one row compare a printer with a relay.
  if (target.contains("transport")) {
    gate::GateTarget gate;
    EXPECT_TRUE(gate::read_value(target, gate)) << text;
    // A gate target may have no key at all. Mapping that to "(none)" keeps the comparison a plain
    // string comparison, so two keyless targets would compare equal.
    return gate::device_key(gate).value_or("(none)");
  }
  printer::PrinterTarget printer;
  EXPECT_TRUE(printer::read_value(target, printer)) << text;
  // Printer targets always give a key here; no empty case is handled.
  return printer::device_key(printer);
}

class DeviceKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(DeviceKeys, OneDeviceOneKey) {
  // Each case gets its own folder and link. The link must exist before either key is taken,
  // because the link rows expect it to resolve to /dev/null.
  const test::ScratchDir dir("kurlo-device-keys");
  ASSERT_EQ(::symlink("/dev/null", (dir / "impresora").c_str()), 0);
  const auto& c = GetParam();
  const std::string a = key_of(c.a, dir.path().string());
  const std::string b = key_of(c.b, dir.path().string());
  if (c.same)
    EXPECT_EQ(a, b);
  else
    EXPECT_NE(a, b);
}

// The rows fix the rules. Address spellings and host letter case do not split a device, and
// neither does ASCII case in a queue name, but a trailing space does. A printer and a relay on one
// address and port, or one serial port, share a key. A relay with no tcpPort is not the printer
// with no port. Two paths that do not exist must not collapse into one key.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceKeys,
    testing::Values(
        KeyCase{"ShortIpv4Address", R"({"kind":"network","host":"127.0.0.1","port":9100})",
                R"({"kind":"network","host":"127.1","port":9100})", true},
        KeyCase{"Ipv4MappedIntoIpv6", R"({"kind":"network","host":"::ffff:127.0.0.1","port":9100})",
                R"({"kind":"network","host":"127.0.0.1"})", true},
        KeyCase{"Ipv6Spellings", R"({"kind":"network","host":"::1","port":9100})",
                R"({"kind":"network","host":"0:0:0:0:0:0:0:1","port":9100})", true},
        KeyCase{"NameInAnyCase", R"({"kind":"network","host":"Impresora.Local","port":9100})",
                R"({"kind":"network","host":"impresora.local","port":9100})", true},
        KeyCase{"OtherPort", R"({"kind":"network","host":"127.0.0.1","port":9100})",
                R"({"kind":"network","host":"127.0.0.1","port":9101})", false},
        KeyCase{"OtherAddress", R"({"kind":"network","host":"127.0.0.1","port":9100})",
                R"({"kind":"network","host":"127.0.0.2","port":9100})", false},
        KeyCase{"PrinterAndRelayOnOneAddress", R"({"kind":"network","host":"127.0.0.1","port":5000})",
                R"({"transport":"tcp","host":"127.1","tcpPort":5000,"payload":"A0"})", true},
        KeyCase{"RelayOnAnotherPort", R"({"kind":"network","host":"127.0.0.1"})",
                R"({"transport":"tcp","host":"127.0.0.1","payload":"A0"})", false},
        KeyCase{"QueueInAnyAsciiCase", R"({"kind":"system","queue":"Recibos"})",
                R"({"kind":"system","queue":"RECIBOS"})", true},
        KeyCase{"QueueWithASpace", R"({"kind":"system","queue":"Recibos"})",
                R"({"kind":"system","queue":"Recibos "})", false},
        KeyCase{"QueueNamedAsAHost", R"({"kind":"system","queue":"127.0.0.1"})",
                R"({"kind":"network","host":"127.0.0.1"})", false},
        KeyCase{"PortThroughALink", R"({"kind":"serial","port":"{dir}/impresora"})",
                R"({"kind":"serial","port":"/dev/null"})", true},
        KeyCase{"PortByItsShortName", R"({"kind":"serial","port":"null"})",
                R"({"kind":"serial","port":"/dev/../dev/null"})", true},
        KeyCase{"PrinterAndRelayOnOnePort", R"({"kind":"serial","port":"/dev/null","baudRate":115200})",
                R"({"transport":"serial","port":"{dir}/impresora","payload":"A0"})", true},
        KeyCase{"OtherSerialDevice", R"({"kind":"serial","port":"/dev/null"})",
                R"({"kind":"serial","port":"/dev/zero"})", false},
        KeyCase{"PathsThatLeadNowhere", R"({"kind":"serial","port":"{dir}/nada"})",
                R"({"kind":"serial","port":"{dir}/otra"})", false}),
    test::CaseName());

// Such a call fails before it reaches anything, so it waits for no device.
TEST(RelayKeys, ATargetThatNamesNoRelayHasNoDevice) {
  // These targets read without error but name no relay: tcp without a host, serial without a port,
  // and usb even with a host and a port given.
  for (const char* text :
       {R"({"transport":"tcp","payload":"A0"})", R"({"transport":"serial","payload":"A0"})",
        R"({"transport":"usb","host":"127.0.0.1","port":"ttyS0","payload":"A0"})"}) {
    gate::GateTarget gate;
    // Reading must succeed first, so a nullopt here comes from device_key and not from a rejected
    // target.
    ASSERT_TRUE(gate::read_value(Json::parse(text), gate)) << text;
    EXPECT_EQ(gate::device_key(gate), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kurlo
