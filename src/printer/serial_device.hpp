// How a serial port name becomes a device path.
#pragma once

#include <string>
#include <string_view>

namespace kurlo::printer {

// "ttyUSB0" -> "/dev/ttyUSB0"; a name with a slash is a path already.
std::string serial_device_path(std::string_view port);

}  // namespace kurlo::printer
