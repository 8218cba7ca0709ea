// The relay pulse: reading GateTarget, decoding the hex payload and the checks made before sending.
#include "gate/gate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"
#include "support/hex.hpp"

namespace kurlo::gate {
namespace {

// One row of the payload table: the case name used in the test name, the raw text, and what the
// result must print as.
struct PayloadCase {
  const char* name;
  std::string payload;
  std::string expected;  // hex bytes, or the refusal text
};

// Only the payload is printed, so a failing parameter shows the text fed to decode_payload instead
// of the struct's raw bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.payload; }

class Payload : public testing::TestWithParam<PayloadCase> {};

// A decoded result becomes spaced upper-case hex through to_hex, and a refusal is compared as its
// text. One expected string thus covers both outcomes, e.g. "a0A0" gives "A0 A0".
TEST_P(Payload, DecodesOrRefuses) {
  auto bytes = decode_payload(GetParam().payload);
  EXPECT_EQ(bytes ? test::to_hex(*bytes) : bytes.error(), GetParam().expected);
}

// Every Unicode White_Space code point is removed first and case is ignored. An empty or all-space
// payload, or an odd number of remaining bytes, is refused as a whole. Otherwise the first byte
// pair that is not two hex digits is quoted, widened to whole UTF-8 characters. For example "0é1"
// pairs "0" with the first byte of é, shown as «0é», and "00€0" quotes just «€».
INSTANTIATE_TEST_SUITE_P(
    Table, Payload,
    testing::Values(
        PayloadCase{"TwoBytes", "01FF", "01 FF"},
        PayloadCase{"AsciiSpacesBetweenDigits", " 0 1\t\nF f ", "01 FF"},
        PayloadCase{"LowerAndUpperCase", "a0A0", "A0 A0"},
        PayloadCase{"NoBreakAndIdeographicSpaces", "A0\u00a0b1\u3000", "A0 B1"},
        PayloadCase{"EveryOtherUnicodeWhiteSpace", "\u2028\u2029\u202f\u205f\u1680\u0085\u2000\u200a\v\f\r12",
                    "12"},
        PayloadCase{"Empty", "", "El pulso de la puerta está vacío"},
        PayloadCase{"OnlyWhiteSpace", " \t\u00a0\u3000", "El pulso de la puerta está vacío"},
        PayloadCase{"OddDigitCount", "ABC", "El pulso de la puerta tiene un número impar de dígitos"},
        PayloadCase{"NonHexDigitInSecondPair", "000g", "«0g» no es un byte hexadecimal"},
        PayloadCase{"FirstBadPairIsNamed", "0g0z", "«0g» no es un byte hexadecimal"},
        PayloadCase{"PlusSign", "+F", "«+F» no es un byte hexadecimal"},
        PayloadCase{"MinusSign", "-1", "«-1» no es un byte hexadecimal"},
        // Zero-width space and the byte-order mark are not White_Space.
        PayloadCase{"ZeroWidthSpaceIsNotWhiteSpace", "0\u200b10", "«0\u200b» no es un byte hexadecimal"},
        // é is two bytes: the pair "é" is whole, the pair "0" + half of é is shown whole.
        PayloadCase{"TwoByteLetter", "é", "«é» no es un byte hexadecimal"},
        PayloadCase{"DigitAndHalfALetter", "0é1", "«0é» no es un byte hexadecimal"},
        PayloadCase{"EuroSignAfterAPair", "00€0", "«€» no es un byte hexadecimal"},
        PayloadCase{"DigitAndEuroSign", "0€", "«0€» no es un byte hexadecimal"},
        PayloadCase{"FourByteEmoji", "😀", "«😀» no es un byte hexadecimal"}),
    test::CaseName());

// Only White_Space characters are dropped; the rest, zero-width space included, stays in order. A
// lone UTF-8 lead byte at the end is copied as it is.
TEST(StripWhitespace, KeepsEverythingElseInOrder) {
  EXPECT_EQ(strip_whitespace(" a\u00a0b\u3000c\u200bd "), "abc\u200bd");
  EXPECT_EQ(strip_whitespace("\xC3"), "\xC3");  // a broken sequence is kept, never read past the end
}

struct ReadCase {
  const char* name;
  const char* json;
  const char* expected;  // "transport port baud host tcpPort pulseMs payload" or the refusal
};

// Flattens a target into one line, in the field order of the expected strings, with - for an
// absent port or host, so one comparison covers every field.
std::string describe(const GateTarget& t) {
  return t.transport + " " + t.port.value_or("-") + " " + std::to_string(t.baud) + " " +
         t.host.value_or("-") + " " + std::to_string(t.tcp_port) + " " + std::to_string(t.pulse_ms) + " " +
         t.payload;
}

class Reading : public testing::TestWithParam<ReadCase> {};

// read_value fills the given target and returns a refusal text on failure. A success is compared
// through describe, a refusal as its text.
TEST_P(Reading, ReadsOrRefuses) {
  GateTarget t;
  auto r = read_value(Json::parse(GetParam().json), t);
  EXPECT_EQ(r ? describe(t) : r.error(), GetParam().expected) << GetParam().json;
}

// An object may omit baud, tcpPort and pulseMs, which then read 9600, 5000 and 600. It may also
// carry a null port or host and unknown keys. Transport and payload must be present, numbers must
// be whole and fit their unsigned widths, and null is refused for a non-optional field. The array
// form takes the seven fields in order.
INSTANTIATE_TEST_SUITE_P(
    Table, Reading,
    testing::Values(
        ReadCase{"TcpObjectWithDefaults", R"({"transport":"tcp","host":"10.0.0.9","payload":"01"})",
                 "tcp - 9600 10.0.0.9 5000 600 01"},
        ReadCase{"SerialObjectWithNullsAndUnknownKey",
                 R"({"transport":"serial","port":null,"host":null,"payload":"01","x":1})",
                 "serial - 9600 - 5000 600 01"},
        ReadCase{"ArrayForm", R"(["tcp",null,1200,"h",7000,0,"A0"])", "tcp - 1200 h 7000 0 A0"},
        ReadCase{"MissingTransport", R"({"payload":"01"})", "missing field `transport`"},
        ReadCase{"MissingPayload", R"({"transport":"tcp"})", "missing field `payload`"},
        ReadCase{"NegativeBaud", R"({"transport":"tcp","payload":"01","baud":-1})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"TcpPortAbove65535", R"({"transport":"tcp","payload":"01","tcpPort":65536})",
                 "invalid value: integer `65536`, expected u16"},
        ReadCase{"FractionalPulse", R"({"transport":"tcp","payload":"01","pulseMs":1.5})",
                 "invalid type: floating point `1.5`, expected u64"},
        ReadCase{"NullBaud", R"({"transport":"tcp","payload":"01","baud":null})",
                 "invalid type: unit value, expected u32"},
        ReadCase{"NullPayload", R"({"transport":"tcp","payload":null})",
                 "invalid type: unit value, expected a string"},
        ReadCase{"StringInsteadOfRecord", R"("tcp")",
                 "invalid type: string \"tcp\", expected struct GateTarget"},
        ReadCase{"EmptyArray", R"([])", "invalid length 0, expected struct GateTarget with 7 elements"},
        ReadCase{"ArrayOfOne", R"(["tcp"])", "invalid length 1, expected struct GateTarget with 7 elements"},
        ReadCase{"ArrayOfTwo", R"(["tcp",null])",
                 "invalid length 3, expected struct GateTarget with 7 elements"},
        ReadCase{"ArrayOfThree", R"(["tcp",null,9600])",
                 "invalid length 3, expected struct GateTarget with 7 elements"},
        ReadCase{"ArrayOfFour", R"(["tcp",null,9600,"h"])",
                 "invalid length 6, expected struct GateTarget with 7 elements"},
        ReadCase{"ArrayOfSix", R"(["tcp",null,9600,"h",5000,600])",
                 "invalid length 6, expected struct GateTarget with 7 elements"},
        ReadCase{"ArrayOfEight", R"(["tcp",null,9600,"h",5000,600,"01",1])",
                 "invalid length 8, expected struct GateTarget with 7 elements"}),
    test::CaseName());

// A target that pulse_gate must refuse before sending anything, with its exact refusal text.
struct RefusalCase {
  const char* name;
  GateTarget target;
  const char* expected;
};

class RefusedBeforeSending : public testing::TestWithParam<RefusalCase> {};

// ASSERT_FALSE ends the test on a success, since error() would then have no value to read.
TEST_P(RefusedBeforeSending, AnswersAtOnce) {
  auto r = pulse_gate(GetParam().target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().expected);
}

// Sets only the fields the refusals depend on; the others stay as a default GateTarget has them.
GateTarget target(std::string transport, std::optional<std::string> port, std::optional<std::string> host,
                  std::string payload) {
  GateTarget t;
  t.transport = std::move(transport);
  t.port = std::move(port);
  t.host = std::move(host);
  t.payload = std::move(payload);
  t.pulse_ms = 60'000;  // would show as a hang if any of these reached the hold
  return t;
}

// The payload is decoded first, so a bad or blank payload is reported even with an unknown
// transport or no host. Transport names match case-sensitively: "TCP" and "" are unknown. tcp
// needs a host and serial needs a port, whatever the other field holds.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBeforeSending,
    testing::Values(RefusalCase{"TransportInCapitals", target("TCP", std::nullopt, "h", "01"),
                                "Transporte de puerta desconocido: TCP"},
                    RefusalCase{"TcpWithoutHost", target("tcp", "/dev/ttyS0", std::nullopt, "01"),
                                "Falta la dirección del relevador de la puerta"},
                    RefusalCase{"SerialWithoutPort", target("serial", std::nullopt, "h", "01"),
                                "Falta el puerto serie de la puerta"},
                    RefusalCase{"PayloadCheckedBeforeTransport",
                                target("udp", std::nullopt, std::nullopt, "0g"),
                                "«0g» no es un byte hexadecimal"},
                    RefusalCase{"BlankPayload", target("tcp", std::nullopt, std::nullopt, "   "),
                                "El pulso de la puerta está vacío"},
                    RefusalCase{"EmptyTransport", target("", std::nullopt, std::nullopt, "01"),
                                "Transporte de puerta desconocido: "}),
    test::CaseName());

}  // namespace
}  // namespace kurlo::gate
