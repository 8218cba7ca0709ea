// send_serial through pseudo-terminal pairs made by socat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "printer/printer.hpp"
#include "support/pty_pair.hpp"
#include "support/scratch_dir.hpp"

namespace kurlo::printer {
namespace {

// Byte i is i*7 mod 256; since 7 is odd, every run of 256 bytes holds every value once, for
// example i = 37 gives 259 mod 256 = 3.
TEST(SendSerial, BytesArriveAtTheOtherEndAtTheGivenBaud) {
  test::PtyPair pty;
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto sent = send_serial(pty.a(), 115200, data);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(pty.read_b(data.size()), data);
  // After the send the port is left at the requested baud and in raw 8N1 mode.
  EXPECT_EQ(pty.output_baud_a(), 115200u);
  EXPECT_TRUE(pty.raw_8n1_a());
}

// 250000 is not one of the classic fixed termios speeds, so it passes only if any baud the driver
// accepts is set as given.
TEST(SendSerial, AnyBaudTheDriverTakes) {
  test::PtyPair pty;
  ASSERT_TRUE(send_serial(pty.a(), 250000, std::vector<std::uint8_t>{0x0A}));
  EXPECT_EQ(pty.output_baud_a(), 250000u);
  EXPECT_EQ(pty.read_b(1), std::vector<std::uint8_t>{0x0A});
}

// An empty stream still opens the port and applies the baud, and writes nothing.
TEST(SendSerial, EmptyStreamOpensAndCloses) {
  test::PtyPair pty;
  ASSERT_TRUE(send_serial(pty.a(), 9600, {}));
  EXPECT_EQ(pty.output_baud_a(), 9600u);
  EXPECT_TRUE(pty.read_b_so_far().empty());
}

// Open failures read "open the port P at B baud: " followed by the system's error text.
TEST(SendSerial, MissingPortNamesPortAndBaud) {
  auto sent = send_serial("/dev/kurlo-no-such-port", 9600, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(),
            "No se pudo abrir el puerto /dev/kurlo-no-such-port a 9600 baudios: No such file or directory");
  // An empty path is tried as a path and fails with "No such file or directory", which leaves two
  // spaces between "puerto" and "a".
  sent = send_serial("", 9600, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "No se pudo abrir el puerto  a 9600 baudios: No such file or directory");
}

// Baud 0 fails at open with "Invalid argument", and nothing reaches the other end.
TEST(SendSerial, ZeroBaudIsRefusedAtOpen) {
  test::PtyPair pty;
  auto sent = send_serial(pty.a(), 0, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "No se pudo abrir el puerto " + pty.a() + " a 0 baudios: Invalid argument");
  EXPECT_TRUE(pty.read_b_so_far().empty());
}

// A page names the port; only terminal devices may be opened, never a file or another device.
TEST(SendSerial, OnlyTerminalsAreOpened) {
  // A regular file holding "keep": if it still holds "keep" at the end, the refused open neither
  // truncated it nor wrote to it.
  const test::ScratchDir scratch("kurlo-not-a-port");
  const auto file = scratch / "port";
  std::ofstream(file) << "keep";
  // /dev/null and /dev/zero are character devices but not terminals, so the terminal settings call
  // fails with "Inappropriate ioctl for device".
  for (std::string path : {file.string(), std::string("/dev/null"), std::string("/dev/zero")}) {
    auto sent = send_serial(path, 9600, std::vector<std::uint8_t>{'x'});
    ASSERT_FALSE(sent) << path;
    EXPECT_EQ(sent.error(),
              "No se pudo abrir el puerto " + path + " a 9600 baudios: Inappropriate ioctl for device");
  }
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// On success the answer names the port the bytes went to.
TEST(PrintRaw, SerialTargetAnswersWithThePortName) {
  test::PtyPair pty;
  auto r = print_raw_body({PrinterTarget::Serial{pty.a(), 9600}}, {0x1B, 0x40});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Datos enviados a " + pty.a());
  EXPECT_EQ(pty.read_b(2), (std::vector<std::uint8_t>{0x1B, 0x40}));
}

}  // namespace
}  // namespace kurlo::printer
