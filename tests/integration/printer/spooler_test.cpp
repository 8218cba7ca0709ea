// Raw jobs and printer listing against a private CUPS scheduler started by the test.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "printer/printer.hpp"
#include "support/cups_server.hpp"
#include "support/pty_pair.hpp"

namespace kurlo::printer {
namespace {

// One private scheduler for the whole suite, started with two raw queues, one of whose names is
// not ASCII.
class Spooler : public testing::Test {
 protected:
  // Runs once, before the first test in the suite, so every test finds both queues there.
  static void SetUpTestSuite() {
    cups_ = std::make_unique<test::CupsServer>();
    cups_->add_raw_queue("Ticketera");
    cups_->add_raw_queue("Caja_Ñandú");
  }
  // Stops the scheduler after the last test in the suite.
  static void TearDownTestSuite() { cups_.reset(); }

  static std::unique_ptr<test::CupsServer> cups_;
};

// The definition of the static member declared in the fixture.
std::unique_ptr<test::CupsServer> Spooler::cups_;

// 256 * 64 = 16384 bytes: every byte value, in order, 64 times over.
std::vector<std::uint8_t> all_byte_values() {
  std::vector<std::uint8_t> v(256 * 64);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST_F(Spooler, RawJobArrivesByteForByteAsTicket) {
  const auto data = all_byte_values();
  // Each raw job is sent with the title "Ticket" and the raw format, so the scheduler hands on the
  // bytes without filtering them.
  auto sent = spool_raw("Ticketera", data);
  ASSERT_TRUE(sent) << sent.error();
  auto job = cups_->wait_for_finished_job("Ticketera");
  // On failure the scheduler's error log is shown next to the assertion.
  ASSERT_TRUE(job) << cups_->error_log();
  EXPECT_EQ(job->state, "completed") << cups_->error_log();
  EXPECT_EQ(job->title, "Ticket");
  EXPECT_EQ(job->format, "application/vnd.cups-raw");
  auto got = cups_->captured("Ticketera", job->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
}

TEST_F(Spooler, QueueNameOutsideAscii) {
  // The non-ASCII queue name is passed through and found as it is.
  ASSERT_TRUE(spool_raw("Caja_Ñandú", std::vector<std::uint8_t>{0x1B, 0x40}));
  auto job = cups_->wait_for_finished_job("Caja_Ñandú");
  ASSERT_TRUE(job);
  EXPECT_EQ(*cups_->captured("Caja_Ñandú", job->id), (std::vector<std::uint8_t>{0x1B, 0x40}));
}

// The scheduler finds a queue whatever the case of the ASCII letters in its name, so two such
// spellings are one device to the shell; other letters are taken as they are.
TEST_F(Spooler, QueueNameInAnyCaseOfItsAsciiLetters) {
  for (const char* spelling : {"TICKETERA", "ticketera", "cAJA_Ñandú"}) {
    // Only the third spelling starts with 'c'; it belongs to the non-ASCII queue and the other two
    // to "Ticketera".
    const std::string queue = spelling[0] == 'c' ? "Caja_Ñandú" : "Ticketera";
    ASSERT_TRUE(spool_raw(spelling, std::vector<std::uint8_t>{0x1B, 0x40, 0x0A})) << spelling;
    auto job = cups_->wait_for_finished_job(queue);
    ASSERT_TRUE(job) << spelling;
    EXPECT_EQ(*cups_->captured(queue, job->id), (std::vector<std::uint8_t>{0x1B, 0x40, 0x0A})) << spelling;
  }
  // Only "Ñ" differs from the real name, and it is outside ASCII, so its lower-case form counts as
  // a different name and is not found.
  auto other = spool_raw("caja_ñandú", std::vector<std::uint8_t>{0x1B});
  ASSERT_FALSE(other);
  // rfind with position 0 is a starts-with check, since the status that follows is not fixed.
  EXPECT_EQ(other.error().rfind("No se encontró la impresora caja_ñandú", 0), 0u) << other.error();
}

// The scheduler takes no empty document, so the job is closed without one: it ends at once
// instead of waiting for documents, and nothing is printed.
TEST_F(Spooler, EmptyStreamIsOneJobThatEnds) {
  // Counted before the send, so exactly one new job shows up afterwards.
  const auto before = cups_->jobs("Ticketera").size();
  auto sent = spool_raw("Ticketera", {});
  ASSERT_TRUE(sent) << sent.error();
  auto job = cups_->wait_for_finished_job("Ticketera");
  ASSERT_TRUE(job);
  EXPECT_EQ(cups_->jobs("Ticketera").size(), before + 1);
  EXPECT_EQ(job->title, "Ticket");
  // Nothing is captured within 200 ms, so the job printed nothing.
  EXPECT_FALSE(cups_->captured("Ticketera", job->id, std::chrono::milliseconds(200)));
}

TEST_F(Spooler, EmptyQueueNameNeverReachesTheSpooler) {
  // An empty name is refused with a text asking the user to pick a printer, before the scheduler
  // is ever asked.
  auto sent = spool_raw("", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Elige una impresora del sistema");
}

TEST_F(Spooler, UnknownQueueGivesTheSpoolerStatus) {
  auto sent = spool_raw("NoExiste", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "No se encontró la impresora NoExiste (error 1030)");
  // Blank names are not trimmed: the three spaces are sent as the queue name and come back inside
  // the error text.
  sent = spool_raw("   ", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "No se encontró la impresora     (error 1030)");
}

TEST_F(Spooler, PrintThermalToASystemQueue) {
  ThermalPrintRequest req;
  ASSERT_TRUE(
      read_value(Json::parse(R"({"target":["system","Ticketera"],"lines":[{"text":"Total €"}]})"), req));
  auto r = print_escpos(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Impresion enviada a Ticketera");
  auto job = cups_->wait_for_finished_job("Ticketera");
  ASSERT_TRUE(job);
  // The job carries exactly the bytes that encode_ticket makes from the same request.
  EXPECT_EQ(*cups_->captured("Ticketera", job->id), encode_ticket(req));
}

TEST_F(Spooler, ListsQueuesThatPrintSomewhere) {
  // Four queues whose devices are /dev/null, a file, a PDF writer and a fax; the expected names
  // show that all four are left out of the list.
  cups_->add_queue("Nula", "file:/dev/null");
  cups_->add_queue("Archivo", "file:" + (cups_->dir() / "out.prn").string());
  cups_->add_queue("PDF", "cups-pdf:/");
  cups_->add_queue("Fax", "fax:/modem");
  auto printers = list_system_printers();
  // Removed before any assertion, so a failure here does not leave them behind for later tests in
  // the suite.
  cups_->remove_queue("Nula");
  cups_->remove_queue("Archivo");
  cups_->remove_queue("PDF");
  cups_->remove_queue("Fax");
  ASSERT_TRUE(printers) << printers.error();
  std::vector<std::string> names;
  for (const auto& p : *printers) {
    // For a system queue, the port is the queue name and the port type is "System".
    EXPECT_EQ(p.port, p.name);
    EXPECT_EQ(p.port_type, "System");
    names.push_back(p.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Caja_Ñandú", "Ticketera"}));
}

TEST_F(Spooler, ListPrintersPutsSerialPortsFirst) {
  auto body = list_printers_body();
  ASSERT_TRUE(body) << body.error();
  ASSERT_TRUE(body->is_array());
  auto serial = list_serial_ports();
  ASSERT_TRUE(serial);
  // The two raw queues come after the serial ports, with nothing in between.
  ASSERT_EQ(body->size(), serial->size() + 2);
  for (std::size_t i = 0; i < body->size(); ++i) {
    const auto& e = (*body)[i];
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e.begin().key(), "name");
    // An entry is a system queue exactly when its index is past the serial ports, so all serial
    // ports come first.
    EXPECT_EQ(e["portType"] == "System", i >= serial->size()) << e.dump();
  }
}

// Not part of the fixture: it starts a scheduler of its own and stops it at once, then points the
// client at a socket where nothing listens.
TEST(SpoolerDown, ListingLeavesPrintersOutAndRawJobsFail) {
  { test::CupsServer cups; }
  // Nothing listens where the stopped scheduler was.
  setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
  // The environment variable and the in-process setting both point at the dead socket, and both
  // are reset at the end.
  cupsSetServer("/nonexistent/cups.sock");
  auto body = list_printers_body();
  ASSERT_TRUE(body);
  // The listing still succeeds when the scheduler is down; it just has no system queues in it.
  for (const auto& e : *body) EXPECT_NE(e["portType"], "System");
  auto sent = spool_raw("Ticketera", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("No se encontró la impresora Ticketera (error ")) << sent.error();
  // Resets the client to its default server for the tests that follow.
  cupsSetServer(nullptr);
  unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace kurlo::printer
