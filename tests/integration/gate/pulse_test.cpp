// open_gate's pulse over real loopback TCP and socat pseudo-terminals, with the hold time measured:
// how long a pulse must take by the clock, how long it may take by its own time, without the waits
// for a processor that a loaded machine adds.
#include <gtest/gtest.h>

#include <chrono>

#include "gate/gate.hpp"
#include "support/pty_pair.hpp"
#include "support/session_terminal.hpp"
#include "support/tcp_loopback.hpp"
#include "support/timing.hpp"

namespace kurlo::gate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

GateTarget tcp(std::uint16_t port, std::uint64_t pulse_ms, std::string payload) {
  GateTarget t;
  t.transport = "tcp";
  t.host = "127.0.0.1";
  t.tcp_port = port;
  t.pulse_ms = pulse_ms;
  t.payload = std::move(payload);
  return t;
}

TEST(PulseGate, TcpSendsThePulseThenHolds) {
  test::TcpSink relay;
  const test::Stopwatch watch;
  auto r = pulse_gate(tcp(relay.port(), 600, "A0 01 01 A2"));
  const auto lap = watch.lap();
  // Taken right after pulse_gate returns, so answered minus the relay's close time is the hold,
  // which must reach 550 ms of the 600 ms pulse.
  const auto answered = Clock::now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Puerta abierta en 127.0.0.1:" + std::to_string(relay.port()));
  ASSERT_EQ(relay.connection(0), (std::vector<std::uint8_t>{0xA0, 0x01, 0x01, 0xA2}));
  // The hold runs after the connection is closed.
  EXPECT_GE(answered - relay.closed_at(0), 550ms);
  EXPECT_LT(lap.own(), 2s) << lap;
}

TEST(PulseGate, ZeroHoldAnswersRightAfterTheSend) {
  test::TcpSink relay;
  const test::Stopwatch watch;
  ASSERT_TRUE(pulse_gate(tcp(relay.port(), 0, "ff")));
  const auto lap = watch.lap();
  // A hold of zero is none, not the 600 ms of a hold left out.
  EXPECT_LT(lap.own(), 300ms) << lap;
  EXPECT_EQ(relay.connection(0), std::vector<std::uint8_t>{0xFF});
}

TEST(PulseGate, FailedSendAnswersAtOnceWithoutHolding) {
  const auto port = test::closed_port();
  const test::Stopwatch watch;
  auto r = pulse_gate(tcp(port, 5000, "01"));
  const auto lap = watch.lap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No se pudo conectar a 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  // The 500 ms bound is a tenth of the 5000 ms pulse, so any hold after the refused connect would
  // fail it.
  EXPECT_LT(lap.own(), 500ms) << lap;
}

TEST(PulseGate, HoldIsCutAtTenSeconds) {
  test::TcpSink relay;
  const test::Stopwatch watch;
  // 18446744073709551615 is the largest std::uint64_t; the clock must show at least 9.9 s passed,
  // while own time under 11 s shows the hold stopped near ten seconds.
  ASSERT_TRUE(pulse_gate(tcp(relay.port(), 18446744073709551615ull, "01")));
  const auto lap = watch.lap();
  EXPECT_GE(lap.took, 9900ms) << lap;
  EXPECT_LT(lap.own(), 11s) << lap;
}

TEST(PulseGate, SerialSendsThePulseAtTheBaud) {
  test::PtyPair pty;
  GateTarget t;
  t.transport = "serial";
  t.port = pty.a();
  t.baud = 19200;
  t.pulse_ms = 200;
  // The separator here is U+00A0, a no-break space; the first two bytes read at the other end are
  // 0x01 and 0xFF, so it is not sent as data.
  t.payload = "01\u00a0ff";
  const auto start = Clock::now();
  auto r = pulse_gate(t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(*r, "Puerta abierta por " + pty.a());
  EXPECT_EQ(pty.read_b(2), (std::vector<std::uint8_t>{0x01, 0xFF}));
  // Read back from the terminal's settings, so this checks the speed set on the device itself.
  EXPECT_EQ(pty.output_baud_a(), 19200u);
}

TEST(PulseGate, SerialDefaultsTo9600) {
  test::PtyPair pty;
  GateTarget t;
  // The JSON gives no "baud", so the 9600 checked below comes from a default, and "pulseMs" 0
  // keeps the test from holding.
  ASSERT_TRUE(
      read_value(Json{{"transport", "serial"}, {"port", pty.a()}, {"pulseMs", 0}, {"payload", "0D"}}, t));
  ASSERT_TRUE(pulse_gate(t));
  EXPECT_EQ(pty.output_baud_a(), 9600u);
  EXPECT_EQ(pty.read_b(1), std::vector<std::uint8_t>{0x0D});
}

TEST(PulseGate, SerialOpenFailurePassesTheTextOn) {
  GateTarget t;
  t.transport = "serial";
  t.port = "";
  t.payload = "01";
  auto r = pulse_gate(t);
  ASSERT_FALSE(r);
  // With the port path empty, the message shows two spaces where the name would go.
  EXPECT_EQ(r.error(), "No se pudo abrir el puerto  a 9600 baudios: No such file or directory");
}

// The target is the terminal of a running session; the gate must refuse it, and the last two
// checks prove its settings were left as they were and nothing was written to it.
TEST(PulseGate, ARunningProgramsTerminalIsNoRelay) {
  test::SessionTerminal terminal;
  const auto before = terminal.settings();
  GateTarget t;
  t.transport = "serial";
  t.port = terminal.path();
  t.baud = 50;
  t.pulse_ms = 0;
  t.payload = "1B5B324A";
  auto r = pulse_gate(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No se pudo abrir el puerto " + terminal.path() +
                " a 50 baudios: es la terminal interactiva de un programa en marcha, no un puerto serie");
  EXPECT_EQ(terminal.settings(), before);
  EXPECT_TRUE(terminal.output().empty());
}

}  // namespace
}  // namespace kurlo::gate
