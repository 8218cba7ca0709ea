// Reading the printing records from page JSON: accepted forms and the exact refusal texts.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "printer/escpos/ticket.hpp"
#include "printer/target.hpp"
#include "support/case_name.hpp"

namespace kurlo::printer {
namespace {

// What a target reads as: "serial <port> <baud>", "network <host> <port>", "system <queue>", or the
// refusal text.
std::string describe_target(const Json& j) {
  // Reads into a default target. On refusal the error text itself is returned, so the expected
  // column holds either a description or the exact refusal.
  PrinterTarget t;
  if (auto r = read_value(j, t); !r) return r.error();
  // One overload per alternative; std::visit will not compile unless every alternative of the
  // variant has one.
  struct V {
    std::string operator()(const PrinterTarget::Serial& s) const {
      // The baud rate is printed in full, so the u32 maximum 4294967295 shows unchanged.
      return "serial " + s.port + " " + std::to_string(s.baud_rate);
    }
    std::string operator()(const PrinterTarget::Network& n) const {
      return "network " + n.host + " " + std::to_string(n.port);
    }
    std::string operator()(const PrinterTarget::System& s) const { return "system " + s.queue; }
  };
  // The alternative the reader stored decides which overload runs.
  return std::visit(V{}, t.variant);
}

struct TargetCase {
  const char* name;
  const char* json;
  const char* expected;
};

class TargetReading : public testing::TestWithParam<TargetCase> {};

// The JSON is streamed on failure because the case name alone does not show the input.
TEST_P(TargetReading, ReadsOrRefuses) {
  EXPECT_EQ(describe_target(Json::parse(GetParam().json)), GetParam().expected) << GetParam().json;
}

// A target is accepted as an object tagged by kind, or as an array whose first element is the kind
// followed by the fields in order. A missing network port becomes 9100 and a missing baud rate
// 9600. Unknown keys such as baudrate are ignored, as is a queue on a network target. Empty or
// blank strings are kept unchanged, and when kind appears twice the later value is used.
INSTANTIATE_TEST_SUITE_P(
    Forms, TargetReading,
    testing::Values(
        TargetCase{"NetworkObjectDefaultPort", R"({"kind":"network","host":"printer.local"})",
                   "network printer.local 9100"},
        TargetCase{"SerialObjectDefaultBaud", R"({"kind":"serial","port":"/dev/ttyUSB0"})",
                   "serial /dev/ttyUSB0 9600"},
        TargetCase{"SystemArray", R"(["system","Caja 1"])", "system Caja 1"},
        TargetCase{"SerialArrayWithBaud", R"(["serial","ttyS0",115200])", "serial ttyS0 115200"},
        TargetCase{"NetworkArrayDefaultPort", R"(["network","10.0.0.5"])", "network 10.0.0.5 9100"},
        TargetCase{"MisspelledBaudRateIgnored", R"({"kind":"serial","port":"p","baudrate":19200})",
                   "serial p 9600"},
        TargetCase{"NetworkIgnoresQueue", R"({"kind":"network","host":"h","queue":"q","port":1})",
                   "network h 1"},
        TargetCase{"EmptySerialPort", R"({"kind":"serial","port":""})", "serial  9600"},
        TargetCase{"BlankQueueKeptAsIs", R"({"kind":"system","queue":"  "})", "system   "},
        TargetCase{"LargestBaudRate", R"({"kind":"serial","port":"p","baudRate":4294967295})",
                   "serial p 4294967295"},
        TargetCase{"LastKindWins", R"({"kind":"serial","kind":"system","queue":"q"})", "system q"}),
    test::CaseName());

// Refusal texts must match word for word. The kind is case-sensitive, and a null reads as "unit
// value". In the array form the length excludes the kind, so ["serial"] reports 0 against 2
// elements (port and baud rate), and ["network","h",9100,1] reports 3. Baud rates must lie in 0 to
// 4294967295 and ports in 0 to 65535. Fractions and numeric strings are refused.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TargetReading,
    testing::Values(
        TargetCase{"EmptyObject", R"({})", "missing field `kind`"},
        TargetCase{"EmptyArray", R"([])", "missing field `kind`"},
        TargetCase{"NumericKind", R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        TargetCase{"NullKindInArray", R"([null])", "invalid type: unit value, expected variant identifier"},
        TargetCase{"KindInCapitals", R"({"kind":"Serial","port":"p"})",
                   "unknown variant `Serial`, expected one of `serial`, `network`, `system`"},
        TargetCase{"NetworkWithoutHost", R"({"kind":"network"})", "missing field `host`"},
        TargetCase{"SerialWithoutPort", R"({"kind":"serial"})", "missing field `port`"},
        TargetCase{"SystemWithoutQueue", R"({"kind":"system"})", "missing field `queue`"},
        TargetCase{"SerialArrayWithoutPort", R"(["serial"])",
                   "invalid length 0, expected struct variant PrinterTarget::Serial with 2 elements"},
        TargetCase{"NetworkArrayWithoutHost", R"(["network"])",
                   "invalid length 0, expected struct variant PrinterTarget::Network with 2 elements"},
        TargetCase{"SystemArrayWithoutQueue", R"(["system"])",
                   "invalid length 0, expected struct variant PrinterTarget::System with 1 element"},
        TargetCase{"NetworkArrayTooLong", R"(["network","h",9100,1])",
                   "invalid length 3, expected struct variant PrinterTarget::Network with 2 elements"},
        TargetCase{"SystemArrayTooLong", R"(["system","q",1])",
                   "invalid length 2, expected struct variant PrinterTarget::System with 1 element"},
        TargetCase{"StringInsteadOfTarget", R"("serial")",
                   "invalid type: string \"serial\", expected internally tagged enum PrinterTarget"},
        TargetCase{"Null", R"(null)",
                   "invalid type: unit value, expected internally tagged enum PrinterTarget"},
        TargetCase{"Number", R"(7)",
                   "invalid type: integer `7`, expected internally tagged enum PrinterTarget"},
        TargetCase{"NullBaudRate", R"({"kind":"serial","port":"p","baudRate":null})",
                   "invalid type: unit value, expected u32"},
        TargetCase{"NegativeBaudRate", R"({"kind":"serial","port":"p","baudRate":-1})",
                   "invalid value: integer `-1`, expected u32"},
        TargetCase{"BaudRateAboveU32", R"({"kind":"serial","port":"p","baudRate":4294967296})",
                   "invalid value: integer `4294967296`, expected u32"},
        TargetCase{"PortAbove65535", R"({"kind":"network","host":"h","port":65536})",
                   "invalid value: integer `65536`, expected u16"},
        TargetCase{"FractionalPort", R"({"kind":"network","host":"h","port":9100.5})",
                   "invalid type: floating point `9100.5`, expected u16"},
        TargetCase{"PortAsString", R"({"kind":"network","host":"h","port":"9100"})",
                   "invalid type: string \"9100\", expected u16"},
        TargetCase{"NullHost", R"({"kind":"network","host":null})",
                   "invalid type: unit value, expected a string"},
        TargetCase{"NumericQueue", R"({"kind":"system","queue":1})",
                   "invalid type: integer `1`, expected a string"}),
    test::CaseName());

// Host and port are joined by a colon without brackets even for IPv6, so fe80::1 becomes
// fe80::1:9100. A serial target shows only its port, not the baud rate.
TEST(DestinationText, NamesEachVariant) {
  EXPECT_EQ(destination_text({PrinterTarget::Network{"192.0.2.10", 9100}}), "192.0.2.10:9100");
  EXPECT_EQ(destination_text({PrinterTarget::Network{"fe80::1", 9100}}), "fe80::1:9100");
  EXPECT_EQ(destination_text({PrinterTarget::Serial{"/dev/ttyUSB0", 115200}}), "/dev/ttyUSB0");
  EXPECT_EQ(destination_text({PrinterTarget::System{"Caja"}}), "Caja");
}

struct RequestCase {
  const char* name;
  const char* json;
  const char* error;
};

class TicketReading : public testing::TestWithParam<RequestCase> {};

// Every case here must fail and give exactly the expected text.
TEST_P(TicketReading, Refuses) {
  ThermalPrintRequest req;
  auto r = read_value(Json::parse(GetParam().json), req);
  ASSERT_FALSE(r) << GetParam().json;
  EXPECT_EQ(r.error(), GetParam().error);
}

// A valid system target spliced into the literals by adjacent string-literal concatenation, so
// each refusal comes from the field under test and not from the target.
#define TARGET R"({"kind":"system","queue":"q"})"

// An error inside the target comes out without any prefix, as "missing field `kind`". Array forms
// are checked by length: 6 fields for a request, 11 for a line and 3 for an image. trailing_feed
// is read as u64 and line_spacing as i64, so 1.5 is refused as floating point. Image bits must be
// a list of bytes no larger than 255, not a base64 string. A line needs a text field, and null is
// refused wherever a string or boolean is expected.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TicketReading,
    testing::Values(
        RequestCase{"StringInsteadOfRequest", R"("x")",
                    "invalid type: string \"x\", expected struct ThermalPrintRequest"},
        RequestCase{"MissingTarget", R"({})", "missing field `target`"},
        RequestCase{"MissingLines", R"({"target":)" TARGET "}", "missing field `lines`"},
        RequestCase{"TargetWithoutKind", R"({"target":{}, "lines":[]})", "missing field `kind`"},
        RequestCase{"EmptyArray", R"([])",
                    "invalid length 0, expected struct ThermalPrintRequest with 6 elements"},
        RequestCase{"ArrayOfOne", "[" TARGET "]",
                    "invalid length 1, expected struct ThermalPrintRequest with 6 elements"},
        RequestCase{"ArrayOfSeven", "[" TARGET ",[],true,false,null,null,1]",
                    "invalid length 7, expected struct ThermalPrintRequest with 6 elements"},
        RequestCase{"LinesAsObject", R"({"target":)" TARGET R"(,"lines":{}})",
                    "invalid type: map, expected a sequence"},
        RequestCase{"NegativeTrailingFeed", R"({"target":)" TARGET R"(,"lines":[],"trailing_feed":-1})",
                    "invalid value: integer `-1`, expected u64"},
        RequestCase{"FractionalTrailingFeed", R"({"target":)" TARGET R"(,"lines":[],"trailing_feed":1.5})",
                    "invalid type: floating point `1.5`, expected u64"},
        RequestCase{"FractionalLineSpacing", R"({"target":)" TARGET R"(,"lines":[],"line_spacing":1.5})",
                    "invalid type: floating point `1.5`, expected i64"},
        RequestCase{"NullCut", R"({"target":)" TARGET R"(,"lines":[],"cut":null})",
                    "invalid type: unit value, expected a boolean"},
        RequestCase{"NumericLine", R"({"target":)" TARGET R"(,"lines":[5]})",
                    "invalid type: integer `5`, expected struct PrintLine"},
        RequestCase{"EmptyArrayLine", R"({"target":)" TARGET R"(,"lines":[[]]})",
                    "invalid length 0, expected struct PrintLine with 11 elements"},
        RequestCase{"LineArrayOfTwelve",
                    R"({"target":)" TARGET
                    R"(,"lines":[["",false,false,false,false,null,null,null,null,false,false,1]]})",
                    "invalid length 12, expected struct PrintLine with 11 elements"},
        RequestCase{"NullText", R"({"target":)" TARGET R"(,"lines":[{"text":null}]})",
                    "invalid type: unit value, expected a string"},
        RequestCase{"LineWithoutText", R"({"target":)" TARGET R"(,"lines":[{"bold":true}]})",
                    "missing field `text`"},
        RequestCase{"NullBold", R"({"target":)" TARGET R"(,"lines":[{"text":"","bold":null}]})",
                    "invalid type: unit value, expected a boolean"},
        RequestCase{"ImageWithoutBits",
                    R"({"target":)" TARGET R"(,"lines":[{"text":"","image":{"width":8,"height":1}}]})",
                    "missing field `bits`"},
        RequestCase{"ImageBitsAsBase64",
                    R"({"target":)" TARGET
                    R"(,"lines":[{"text":"","image":{"width":8,"height":1,"bits":"AA=="}}]})",
                    "invalid type: string \"AA==\", expected a sequence"},
        RequestCase{"ImageArrayOfTwo", R"({"target":)" TARGET R"(,"lines":[{"text":"","image":[8,1]}]})",
                    "invalid length 2, expected struct RasterImage with 3 elements"},
        RequestCase{"ImageBitAbove255",
                    R"({"target":)" TARGET R"(,"lines":[{"text":"","image":[8,1,[256]]}]})",
                    "invalid value: integer `256`, expected u8"},
        RequestCase{"ImageAsString", R"({"target":)" TARGET R"(,"lines":[{"text":"","image":"x"}]})",
                    "invalid type: string \"x\", expected struct RasterImage"}),
    test::CaseName());

}  // namespace
}  // namespace kurlo::printer
