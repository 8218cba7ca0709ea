/*
 * Lists the printers the application offers: serial ports found in sysfs and print queues known to
 * CUPS. list_serial_ports walks the tty class, drops entries with no device behind them and empty
 * UART slots, labels each port by the nearest bus found walking up its device path, and sorts the
 * names naturally. list_system_printers keeps CUPS destinations that are not saved instances and
 * whose device URI or printer type do not mark them as files or fax. list_printers_body joins both
 * into one JSON array, serial ports first; a serial failure fails the listing, while a CUPS
 * failure only leaves the queues out.
 */
#include "printer/listing.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <system_error>

#include "printer/cups.hpp"
#include "printer/messages.hpp"

namespace kurlo::printer {
namespace fs = std::filesystem;
namespace {

// Returns the file's first line, or an empty string when it cannot be opened.
std::string read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Empty when the directory has no subsystem link.
std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  auto link = fs::read_symlink(dir / "subsystem", ec);
  return ec ? std::string() : link.filename().string();
}

// Walks up from the port's device to the bus that carries it.
std::string kind_of(const fs::path& device, const fs::path& devices_root) {
  // The nearest match wins, so a USB serial adapter behind a PCI controller reports USB. The walk
  // stops at the devices root or at the filesystem root, whose parent is itself.
  for (fs::path dir = device; !dir.empty() && dir != devices_root && dir != dir.parent_path();
       dir = dir.parent_path()) {
    const std::string sub = subsystem_of(dir);
    if (sub == "usb" || sub == "usb-serial") return "USB";
    if (sub == "pci") return "PCI";
    if (sub == "bluetooth") return "Bluetooth";
  }
  return "Serie";
}

// Takes the DEVNAME value from uevent, e.g. ttyUSB0, and falls back to the directory name.
std::string device_name(const fs::path& class_entry) {
  std::ifstream in(class_entry / "uevent");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("DEVNAME=")) return line.substr(8);
  return class_entry.filename().string();
}

// Orders ttyS2 before ttyS10.
bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digit runs compare as numbers: leading zeros are stripped, a shorter run is smaller and
    // equal lengths compare by characters. For ttyS2 against ttyS10, "2" has length 1 and "10"
    // length 2, so ttyS2 comes first.
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // When one name is a prefix of the other, the shorter sorts first; names differing only in
  // leading zeros, such as a01 and a1, are equivalent.
  return a.size() - i < b.size() - j;
}

// Only the text is lowered, so the prefix must be written in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

Json to_json(const PrinterEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["port"] = e.port;
  j["portType"] = e.port_type;
  return j;
}

Result<std::vector<PrinterEntry>> list_serial_ports(const fs::path& sysfs_root) {
  const fs::path class_dir = sysfs_root / "class" / "tty";
  std::error_code ec;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return fail(msg::ports_not_listed(ec.message()));

  struct Port {
    std::string name;
    std::string kind;
  };
  std::vector<Port> ports;
  // An error while iterating ends the loop and fails the whole listing below.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string base = entry.filename().string();
    std::error_code link_ec;
    fs::path device = fs::canonical(entry / "device", link_ec);
    // rfcomm ports are kept even without a device link and are labelled Bluetooth directly.
    const bool bluetooth_tty = base.starts_with("rfcomm");
    // Consoles and pseudo-terminals have no device behind them.
    if (link_ec && !bluetooth_tty) continue;
    // A legacy UART slot with no chip answers type 0.
    if (fs::exists(entry / "type") && read_line(entry / "type") == "0") continue;
    std::string kind =
        bluetooth_tty ? "Bluetooth" : kind_of(device, fs::weakly_canonical(sysfs_root / "devices"));
    ports.push_back({"/dev/" + device_name(entry), std::move(kind)});
  }
  if (ec) return fail(msg::ports_not_listed(ec.message()));
  std::sort(ports.begin(), ports.end(),
            [](const Port& a, const Port& b) { return natural_less(a.name, b.name); });

  std::vector<PrinterEntry> out;
  out.reserve(ports.size());
  // The device path serves as both the name and the port.
  for (auto& p : ports) out.push_back({p.name, p.name, std::move(p.kind)});
  return out;
}

bool device_prints_nowhere(std::string_view uri) {
  // file: writes into the null device or a plain file, except that a device node (a USB or
  // parallel printer's /dev entry) is a real printer.
  if (iequals_prefix(uri, "file:")) {
    std::string_view path = uri.substr(5);
    while (path.starts_with("//")) path.remove_prefix(1);
    return path == "/dev/null" || !path.starts_with("/dev/");
  }
  // A PDF writer makes files; fax queues send no paper.
  for (std::string_view scheme : {"cups-pdf:", "fax:", "faxmodem:", "driverless-fax:"})
    if (iequals_prefix(uri, scheme)) return true;
  return false;
}

Result<std::vector<PrinterEntry>> list_system_printers() {
  cups_dest_t* raw = nullptr;
  int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &raw);
  cups::DestList dests(count, raw);
  // An empty list is an error only when CUPS reports a status above IPP_STATUS_OK_CONFLICTING;
  // otherwise there are simply no queues.
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING)
    return fail(msg::printers_not_listed(cups::last_error_number()));

  std::vector<PrinterEntry> out;
  for (const cups_dest_t& d : dests) {
    // Saved instances are option sets of a queue, not printers of their own.
    if (d.instance || !d.name || !*d.name) continue;
    const char* uri = cupsGetOption("device-uri", d.num_options, d.options);
    if (uri && device_prints_nowhere(uri)) continue;
    const char* type = cupsGetOption("printer-type", d.num_options, d.options);
    // printer-type is a bit mask; any queue with the fax bit set is left out.
    if (type && (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_FAX)) continue;
    out.push_back({d.name, d.name, "System"});
  }
  return out;
}

Result<Json> list_printers_body() {
  auto serial = list_serial_ports();
  if (!serial) return fail(serial.error());
  Json out = Json::array();
  for (const auto& e : *serial) out.push_back(to_json(e));
  // A CUPS failure is dropped here, so the serial ports are still returned.
  if (auto printers = list_system_printers()) {
    for (const auto& e : *printers) out.push_back(to_json(e));
  }
  return out;
}

}  // namespace kurlo::printer
