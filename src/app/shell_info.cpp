#include "app/shell_info.hpp"

namespace kurlo::app {
namespace {
// Fixed when the shell is built, for the target it is built for.
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
#error "unsupported architecture"
#endif
constexpr const char* kOs = "linux";
constexpr const char* kFamily = "unix";
}  // namespace

Json system_info(const shell::SemVer& version) {
  // Keys in byte order.
  return Json{{"arch", kArch}, {"family", kFamily}, {"os", kOs}, {"shellVersion", version.to_string()}};
}

Json shell_capabilities() {
  return Json{
      {"customerDisplay", true},    {"displayOutputs", true},
      {"documents", true},          {"escpos", Json::array({"raster", "reverse", "barcode", "ean13", "cut"})},
      {"platform", kPlatformToken}, {"transports", Json::array({"system", "serial", "network"})}};
}

}  // namespace kurlo::app
