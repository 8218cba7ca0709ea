// What a page may ask about the application itself.
#include <cstdlib>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

// The window framework's own version; it moves with the shell's.
constexpr const char* kFrameworkVersion = KURLO_FRAMEWORK_VERSION;

}  // namespace

void add_app(Table& table) {
  add_group(
      table, "app",
      {
          {"name",
           [](AppInner& app, Call&) -> Result<Json> { return Json(app.context.config.product_name); }},
          {"version",
           [](AppInner& app, Call&) -> Result<Json> { return Json(app.context.config.version.to_string()); }},
          {"identifier",
           [](AppInner& app, Call&) -> Result<Json> { return Json(app.context.config.identifier); }},
          {"framework_version", [](AppInner&, Call&) -> Result<Json> { return Json(kFrameworkVersion); }},
          // Only an AppImage tells a running program how it was packaged; a system package
          // or a plain build answers null.
          {"package_kind",
           [](AppInner&, Call&) -> Result<Json> {
             const char* image = std::getenv("APPIMAGE");
             return image && *image ? Json("appimage") : Json(nullptr);
           }},
          {"supports_multiple_windows", [](AppInner&, Call&) -> Result<Json> { return Json(true); }},
          {"register_listener", [](AppInner& app, Call& call) { return listen_command(app, call, true); }},
          {"remove_listener", unlisten_command},
      });
}

}  // namespace kurlo::shell::builtins
