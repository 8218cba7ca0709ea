// send_tcp against real loopback peers: delivery, refused and silent connects, a stalled reader.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "printer/printer.hpp"
#include "support/tcp_loopback.hpp"
#include "support/timing.hpp"

namespace kurlo::printer {
namespace {

using namespace std::chrono_literals;

// 256 * repeat bytes cycling through every value; 4096 gives 1 MiB and 64 * 4096 gives 64 MiB.
std::vector<std::uint8_t> all_byte_values(std::size_t repeat) {
  std::vector<std::uint8_t> v(256 * repeat);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(SendTcp, DeliversEveryByteAndCloses) {
  test::TcpSink sink;
  const auto data = all_byte_values(4096);  // 1 MiB
  // The sink records each accepted connection; connection 0 is the first one.
  auto sent = send_tcp("127.0.0.1", sink.port(), data);
  ASSERT_TRUE(sent) << sent.error();
  auto got = sink.connection(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST(SendTcp, EmptyStreamConnectsAndCloses) {
  test::TcpSink sink;
  // A host name that resolves works as well as a numeric address, and an empty stream still makes
  // one connection that carries no bytes.
  ASSERT_TRUE(send_tcp("localhost", sink.port(), {}));
  auto got = sink.connection(0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(SendTcp, RefusedConnectionNamesHostAndPort) {
  // A port with no listener, so the connect is refused at once.
  const auto port = test::closed_port();
  auto sent = send_tcp("127.0.0.1", port, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "No se pudo conectar a 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(SendTcp, UnresolvableHostIsAResolverError) {
  // An empty host fails at name resolution, and the text still shows the empty host before
  // ":9100".
  auto sent = send_tcp("", 9100, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("No se pudo resolver :9100: ")) << sent.error();
}

TEST(SendTcp, SilentListenerTimesOutAfterThreeSeconds) {
  // A listener whose connects are never answered, so the connect runs into its 3 s deadline.
  test::FullListener listener;
  const test::Stopwatch watch;
  auto sent = send_tcp("127.0.0.1", listener.port(), std::vector<std::uint8_t>{1});
  const auto lap = watch.lap();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "No se pudo conectar a 127.0.0.1:" + std::to_string(listener.port()) + ": Connection timed out");
  // By the clock at least the deadline; by its own time not much more.
  EXPECT_GE(lap.took, 2900ms) << lap;
  // 4.5 s leaves 1.5 s above the 3 s deadline for the process's own work.
  EXPECT_LT(lap.own(), 4500ms) << lap;
}

TEST(SendTcp, PeerThatStopsReadingFailsAfterFiveSeconds) {
  test::StalledPeer peer;
  // 256 * 64 * 4096 bytes = 64 MiB.
  const auto data = all_byte_values(64 * 4096);  // 64 MiB, far beyond every socket buffer
  const test::Stopwatch watch;
  auto sent = send_tcp("127.0.0.1", peer.port(), data);
  const auto lap = watch.lap();
  ASSERT_FALSE(sent);
  // "Error al imprimir" rather than the connect text: the connection was made, and the failure
  // came while writing.
  EXPECT_EQ(sent.error(),
            "Error al imprimir en 127.0.0.1:" + std::to_string(peer.port()) + ": Connection timed out");
  // The write gives up after the peer has taken nothing for 5 s.
  EXPECT_GE(lap.took, 4900ms) << lap;
  EXPECT_LT(lap.own(), 7000ms) << lap;
}

TEST(PrintRaw, AnswersWithHostAndPort) {
  test::TcpSink sink;
  PrinterTarget target{PrinterTarget::Network{"127.0.0.1", sink.port()}};
  // The body includes 0x00 and 0xFF, so bytes that could end or break a text go through unchanged.
  auto r = print_raw_body(target, {0x1B, 0x40, 0x00, 0xFF});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Datos enviados a 127.0.0.1:" + std::to_string(sink.port()));
  EXPECT_EQ(*sink.connection(0), (std::vector<std::uint8_t>{0x1B, 0x40, 0x00, 0xFF}));
}

TEST(PrintRaw, PassesTheTransportTextOn) {
  const auto port = test::closed_port();
  auto r = print_raw_body({PrinterTarget::Network{"127.0.0.1", port}}, {1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No se pudo conectar a 127.0.0.1:")) << r.error();
}

TEST(PrintEscpos, SendsTheWholeTicketOnce) {
  test::TcpSink sink;
  ThermalPrintRequest req;
  // Here the target is the object form, with kind, host and port.
  ASSERT_TRUE(read_value(Json{{"target", {{"kind", "network"}, {"host", "127.0.0.1"}, {"port", sink.port()}}},
                              {"lines", {{{"text", "Año €"}}}}},
                         req));
  auto r = print_escpos(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Impresion enviada a 127.0.0.1:" + std::to_string(sink.port()));
  // Exactly one connection, carrying the whole encoded ticket.
  EXPECT_EQ(sink.connections_so_far(), std::vector<std::vector<std::uint8_t>>{encode_ticket(req)});
}

}  // namespace
}  // namespace kurlo::printer
