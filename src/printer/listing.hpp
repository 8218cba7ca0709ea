// Serial ports and spooler printers that pages can print to.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::printer {

struct PrinterEntry {
  std::string name;
  std::string port;
  std::string port_type;  // "USB", "PCI", "Bluetooth", "Serie" or "System"
};

Json to_json(const PrinterEntry& entry);

// The machine's serial ports, read from the sysfs tree under `sysfs_root`.
Result<std::vector<PrinterEntry>> list_serial_ports(const std::filesystem::path& sysfs_root = "/sys");

// The spooler's printers, leaving out queues whose device prints nowhere.
Result<std::vector<PrinterEntry>> list_system_printers();

// Whether a queue with this device address prints to no printer (the null device, a file, a PDF
// writer, a fax) and so is kept out of the list.
bool device_prints_nowhere(std::string_view device_uri);

// Serial ports, then spooler printers; a spooler that cannot be asked leaves its part out.
Result<Json> list_printers_body();

}  // namespace kurlo::printer
