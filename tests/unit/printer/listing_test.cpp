// Serial ports from a sysfs tree built by the test, and which spooler devices print nowhere.
#include "printer/listing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/case_name.hpp"

namespace kurlo::printer {
namespace {
namespace fs = std::filesystem;

// A miniature /sys with ports on several buses, linked the way the kernel links them.
class FakeSysfs : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the buffer in place, so the string is passed as writable data
  // and then kept as the root.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kurlo-sysfs-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(templ.data()));
    root_ = templ;
    fs::create_directories(root_ / "class/tty");
    // Each bus folder exists so that the subsystem links made by device() point at a real
    // directory.
    for (const char* bus : {"usb", "pci", "bluetooth", "pnp", "serial-base", "platform", "usb-serial"})
      fs::create_directories(root_ / "bus" / bus);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A device folder under devices/ on the given bus.
  fs::path device(const std::string& path, const std::string& bus) {
    // The subsystem link is relative to the device folder, as in sysfs, so it resolves wherever
    // the temporary root is.
    fs::path dir = root_ / "devices" / path;
    fs::create_directories(dir);
    fs::create_directory_symlink(fs::relative(root_ / "bus" / bus, dir), dir / "subsystem");
    return dir;
  }

  // /sys/class/tty/<name> for a port whose device is `parent` (none for virtual terminals).
  void port(const std::string& name, const fs::path& parent, const char* type = nullptr) {
    // A port with no parent goes under devices/virtual/tty and gets no device link. tty0, tty1 and
    // console are made this way and none of them is listed.
    fs::path node = parent.empty() ? root_ / "devices/virtual/tty" / name : parent / "tty" / name;
    fs::create_directories(node);
    // Every port gets the same MAJOR and MINOR; only DEVNAME differs.
    std::ofstream(node / "uevent") << "MAJOR=4\nMINOR=64\nDEVNAME=" << name << "\n";
    // The type file is written only when asked for. ttyS1 with type 0 is absent from the expected
    // listing, while the type 4 ports appear.
    if (type) std::ofstream(node / "type") << type << "\n";
    if (!parent.empty()) fs::create_directory_symlink(fs::relative(parent, node), node / "device");
    // class/tty/<name> links to the port folder, which gives the lister one directory holding
    // every port.
    fs::create_directory_symlink(fs::relative(node, root_ / "class/tty"), root_ / "class/tty" / name);
  }

  fs::path root_;
};

TEST_F(FakeSysfs, PortsCarryTheKindOfTheirBus) {
  auto pci = device("pci0000:00", "pci");
  auto usb_dev = device("pci0000:00/0000:00:14.0/usb1/1-1", "usb");
  // ttyACM0 hangs off the USB interface, a child of the USB device, and is expected as USB.
  auto usb_if = device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb");
  port("ttyACM0", usb_if);
  // ttyUSB0's own device is on usb-serial and its ancestor 1-2, made next, is on usb. The expected
  // kind is USB.
  auto ftdi = device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0", "usb-serial");
  device("pci0000:00/0000:00:14.0/usb1/1-2", "usb");
  port("ttyUSB0", ftdi);
  auto card = device("pci0000:00/0000:00:1c.0/0000:03:00.0", "pci");
  port("ttyS4", card, "4");
  auto uart = device("pnp0/00:00/00:00:0/00:00:0.0", "serial-base");
  port("ttyS0", uart, "4");
  auto empty_slot = device("platform/serial8250/serial8250:0/serial8250:0.1", "serial-base");
  port("ttyS1", empty_slot, "0");
  auto hci = device("virtual/bluetooth/hci0", "bluetooth");
  port("rfcomm0", hci);
  // rfcomm1 has no device at all, yet it is expected as Bluetooth.
  port("rfcomm1", {});
  port("tty1", {});
  port("console", {});
  (void)pci;
  (void)usb_dev;

  // The expected result is sorted by name and leaves out ttyS1, tty1 and console.
  auto ports = list_serial_ports(root_);
  ASSERT_TRUE(ports) << ports.error();
  std::vector<std::string> seen;
  for (const auto& p : *ports) {
    // Each entry carries the /dev path as both name and port.
    EXPECT_EQ(p.name, p.port);
    seen.push_back(p.name + " " + p.port_type);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/dev/rfcomm0 Bluetooth", "/dev/rfcomm1 Bluetooth", "/dev/ttyACM0 USB",
                                      "/dev/ttyS0 Serie", "/dev/ttyS4 PCI", "/dev/ttyUSB0 USB"}));
}

// A plain string sort would give ttyS1, ttyS10, ttyS2. The expected order compares the trailing
// number as a number.
TEST_F(FakeSysfs, NumbersSortAsNumbers) {
  auto uart = device("pnp0/00:00", "pnp");
  for (const char* n : {"ttyS10", "ttyS2", "ttyS1"}) port(n, uart, "4");
  auto ports = list_serial_ports(root_);
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[0].name, "/dev/ttyS1");
  EXPECT_EQ((*ports)[1].name, "/dev/ttyS2");
  EXPECT_EQ((*ports)[2].name, "/dev/ttyS10");
}

// A tree with only a virtual terminal gives a successful, empty result, not an error.
TEST_F(FakeSysfs, NoPortsIsAnEmptyList) {
  port("tty0", {});
  auto ports = list_serial_ports(root_);
  ASSERT_TRUE(ports);
  EXPECT_TRUE(ports->empty());
}

// The error starts with a fixed Spanish prefix, compared literally, and is followed by the cause.
TEST(SerialListing, AMissingTreeIsAnError) {
  auto ports = list_serial_ports("/nonexistent-sysfs");
  ASSERT_FALSE(ports);
  EXPECT_TRUE(ports.error().starts_with("No se pudieron listar los puertos: ")) << ports.error();
}

// The port_type field is written under the key portType, and dump must produce the keys in exactly
// this order.
TEST(SerialListing, PrinterEntryKeysInOrder) {
  EXPECT_EQ(to_json({"/dev/ttyS0", "/dev/ttyS0", "Serie"}).dump(),
            R"({"name":"/dev/ttyS0","port":"/dev/ttyS0","portType":"Serie"})");
}

// One device URI and whether it is expected to print nowhere; name labels the case.
struct DeviceCase {
  const char* name;
  const char* uri;
  bool nowhere;
};

class DeviceUris : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceUris, TellPrintersFromSinks) {
  EXPECT_EQ(device_prints_nowhere(GetParam().uri), GetParam().nowhere);
}

// Scheme matching ignores case, as FILE and CUPS-PDF show. file:/dev/null and a file under /tmp
// print nowhere, but file:/dev/usb/lp0 prints. cups-pdf, fax and faxmodem print nowhere; socket,
// usb, ipp and serial print. A scheme that only ends in "file" is not treated as file.
INSTANTIATE_TEST_SUITE_P(Uris, DeviceUris,
                         testing::Values(DeviceCase{"FileToDevNull", "file:/dev/null", true},
                                         DeviceCase{"FileInCapitals", "FILE:///dev/null", true},
                                         DeviceCase{"FileToPlainFile", "file:/tmp/out.prn", true},
                                         DeviceCase{"FileToPrinterDevice", "file:/dev/usb/lp0", false},
                                         DeviceCase{"CupsPdf", "cups-pdf:/", true},
                                         DeviceCase{"CupsPdfInCapitals", "CUPS-PDF:/", true},
                                         DeviceCase{"Fax", "fax:/hp/fax", true},
                                         DeviceCase{"FaxModem", "faxmodem:/dev/ttyS0", true},
                                         DeviceCase{"Socket", "socket://10.0.0.5:9100", false},
                                         DeviceCase{"Usb", "usb://EPSON/TM-T20", false},
                                         DeviceCase{"Ipp", "ipp://printer.local/ipp/print", false},
                                         DeviceCase{"Serial", "serial:/dev/ttyS0?baud=9600", false},
                                         DeviceCase{"SchemeEndingInFile", "prefix-file:/dev/null", false}),
                         test::CaseName());

}  // namespace
}  // namespace kurlo::printer
