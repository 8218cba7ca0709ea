// print_raw, print_thermal, open_gate and list_printers as pages call them through the dispatcher:
// the readers' refusals in object and array form, and the answers of calls that go through.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatch.hpp"
#include "config/config.hpp"
#include "shell/app_inner.hpp"
#include "support/case_name.hpp"
#include "support/tcp_loopback.hpp"

namespace kurlo::app {
namespace {

struct Answer {
  bool ok;
  std::string text;
};

// Builds a new application and call for each dispatch. It waits up to 15 s because several of
// these commands go to a device. A timeout becomes {false, "no answer"}.
Answer dispatch(std::string command, Json payload) {
  auto app = std::make_shared<shell::AppInner>();
  app->context.package = config::package_info();
  auto promise = std::make_shared<std::promise<Answer>>();
  auto channel = std::make_shared<shell::Resolver::Channel>();
  channel->command = command;
  // A second answer would make set_value throw, so each call must be answered exactly once.
  channel->send = [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); };
  auto future = promise->get_future();
  shell::Call call{std::move(command),       std::move(payload),      app->handle(), "main",
                   "kurlo://pos.localhost/", shell::Resolver(channel)};
  EXPECT_TRUE(invoke_handler(call));
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

struct Case {
  const char* name;
  const char* command;
  const char* payload;
  const char* error;
};

class PrintingArguments : public testing::TestWithParam<Case> {};

// Only the first refused argument is reported, and its key and command lead the message.
TEST_P(PrintingArguments, AreRefusedWithTheReaderText) {
  auto a = dispatch(GetParam().command, Json::parse(GetParam().payload));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, GetParam().error) << GetParam().payload;
}

// T, R and G prepend the prefix for print_raw's target, print_thermal's request and open_gate's
// target, using string-literal concatenation.
#define T(rest) "invalid args `target` for command `print_raw`: " rest
#define R(rest) "invalid args `request` for command `print_thermal`: " rest
#define G(rest) "invalid args `target` for command `open_gate`: " rest

// Targets are accepted as objects tagged by "kind" or as arrays whose first element is the
// variant, followed by its fields in order. The length in an error counts only the fields:
// ["network","h",9100,1] has length 3 against 2, and ["serial"] has length 0. Variant names are
// case-sensitive ("Serial" is refused). A port of 9100.5 fails u16. trailing_feed is refused below
// 0 and above 255. data must be a number array, not a string. A null bold is not read as false.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintingArguments,
    testing::Values(
        Case{"RawTargetKindInCapitals", "print_raw", R"({"target":{"kind":"Serial","port":"p"},"data":"x"})",
             T("unknown variant `Serial`, expected one of `serial`, `network`, `system`")},
        Case{"RawNetworkArrayTooLong", "print_raw", R"({"target":["network","h",9100,1],"data":[]})",
             T("invalid length 3, expected struct variant PrinterTarget::Network with 2 elements")},
        Case{"RawSerialArrayWithoutPort", "print_raw", R"({"target":["serial"],"data":[]})",
             T("invalid length 0, expected struct variant PrinterTarget::Serial with 2 elements")},
        Case{"RawFractionalPort", "print_raw",
             R"({"target":{"kind":"network","host":"h","port":9100.5},"data":[]})",
             T("invalid type: floating point `9100.5`, expected u16")},
        Case{"RawTargetAsString", "print_raw", R"({"target":"h:9100","data":[]})",
             T("invalid type: string \"h:9100\", expected internally tagged enum PrinterTarget")},
        Case{"RawDataAsBase64", "print_raw", R"({"target":["system","q"],"data":"AAEC"})",
             "invalid args `data` for command `print_raw`: invalid type: string \"AAEC\", expected a "
             "sequence"},
        Case{"ThermalWithoutRequest", "print_thermal", R"({})",
             "invalid args `request` for command `print_thermal`: command print_thermal missing required key "
             "request"},
        Case{"ThermalWithoutLines", "print_thermal", R"({"request":{"target":["system","q"]}})",
             R("missing field `lines`")},
        Case{"ThermalArrayOfOne", "print_thermal", R"({"request":[["system","q"]]})",
             R("invalid length 1, expected struct ThermalPrintRequest with 6 elements")},
        Case{"ThermalTargetWithoutQueue", "print_thermal",
             R"({"request":{"target":{"kind":"system"},"lines":[]}})", R("missing field `queue`")},
        Case{"ThermalNegativeTrailingFeed", "print_thermal",
             R"({"request":{"target":["system","q"],"lines":[],"trailing_feed":-1}})",
             R("invalid value: integer `-1`, expected u64")},
        Case{"ThermalTrailingFeedAbove255", "print_thermal",
             R"({"request":{"target":["system","q"],"lines":[],"trailing_feed":100000}})",
             R("invalid value: integer `100000`, expected at most 255 line feeds")},
        Case{"ThermalEmptyArrayLine", "print_thermal",
             R"({"request":{"target":["system","q"],"lines":[[]]}})",
             R("invalid length 0, expected struct PrintLine with 11 elements")},
        Case{"ThermalImageArrayOfTwo", "print_thermal",
             R"({"request":{"target":["system","q"],"lines":[{"text":"","image":[8,1]}]}})",
             R("invalid length 2, expected struct RasterImage with 3 elements")},
        Case{"ThermalNullBold", "print_thermal",
             R"({"request":{"target":["system","q"],"lines":[{"text":"","bold":null}]}})",
             R("invalid type: unit value, expected a boolean")},
        Case{"GateWithoutPayload", "open_gate", R"({"target":{"transport":"tcp","host":"h"}})",
             G("missing field `payload`")},
        Case{"GateNegativeBaud", "open_gate",
             R"({"target":{"transport":"tcp","host":"h","payload":"01","baud":-1}})",
             G("invalid value: integer `-1`, expected u32")},
        Case{"GateArrayOfSix", "open_gate", R"({"target":["tcp",null,9600,"h",5000,600]})",
             G("invalid length 6, expected struct GateTarget with 7 elements")},
        Case{"GateArrayOfThree", "open_gate", R"({"target":["tcp",null,9600]})",
             G("invalid length 3, expected struct GateTarget with 7 elements")},
        Case{"GateTargetAsString", "open_gate", R"({"target":"tcp"})",
             G("invalid type: string \"tcp\", expected struct GateTarget")}),
    test::CaseName());

// The sink's first connection must receive exactly the bytes sent. The answer is a JSON string
// naming the host and port.
TEST(PrintingCommands, PrintRawAnswersWithTheDestination) {
  test::TcpSink sink;
  auto a = dispatch("print_raw", Json{{"target", Json::array({"network", "127.0.0.1", sink.port()})},
                                      {"data", {27, 64, 0, 255}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, Json("Datos enviados a 127.0.0.1:" + std::to_string(sink.port())).dump());
  EXPECT_EQ(sink.connection(0), (std::vector<std::uint8_t>{27, 64, 0, 255}));
}

// With no lines, no cut and a feed of 0, the connection gets exactly these five bytes and nothing
// more.
TEST(PrintingCommands, PrintThermalAnswersWithTheDestination) {
  test::TcpSink sink;
  auto a = dispatch("print_thermal",
                    Json{{"request",
                          {{"target", {{"kind", "network"}, {"host", "127.0.0.1"}, {"port", sink.port()}}},
                           {"lines", Json::array()},
                           {"cut", false},
                           {"trailing_feed", 0}}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, Json("Impresion enviada a 127.0.0.1:" + std::to_string(sink.port())).dump());
  EXPECT_EQ(sink.connection(0), (std::vector<std::uint8_t>{0x1B, 0x40, 0x1B, 0x74, 0x13}));
}

// The payload text "A0 01" is sent as the two bytes 0xA0 0x01, so the space between the hex pairs
// is accepted.
TEST(PrintingCommands, OpenGateAnswersWithHostAndPort) {
  test::TcpSink relay;
  auto a = dispatch("open_gate", Json{{"target",
                                       {{"transport", "tcp"},
                                        {"host", "127.0.0.1"},
                                        {"tcpPort", relay.port()},
                                        {"pulseMs", 0},
                                        {"payload", "A0 01"}}}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, Json("Puerta abierta en 127.0.0.1:" + std::to_string(relay.port())).dump());
  EXPECT_EQ(relay.connection(0), (std::vector<std::uint8_t>{0xA0, 0x01}));
}

// The printers depend on the machine, so only the shape is checked: an array whose entries each
// have three members. An empty list also passes.
TEST(PrintingCommands, ListPrintersAnswersAnArray) {
  auto a = dispatch("list_printers", Json::object());
  ASSERT_TRUE(a.ok) << a.text;
  auto list = Json::parse(a.text);
  ASSERT_TRUE(list.is_array());
  for (const auto& e : list) EXPECT_EQ(e.size(), 3u) << e.dump();
}

}  // namespace
}  // namespace kurlo::app
