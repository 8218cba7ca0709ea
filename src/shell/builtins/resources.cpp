// Releasing what a page created (images, menus and their items, tray icons).
#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

void add_resources(Table& table) {
  add_group(table, "resources",
            {
                // Closing an id that is already closed is harmless, as with file handles in most
                // web APIs.
                {"close",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto rid = arg<std::uint32_t>(call, "rid");
                   if (!rid) return fail(rid.error());
                   auto dropped = resources(app, call).remove(*rid);
                   return Json(nullptr);
                 }},
            });
}

}  // namespace kurlo::shell::builtins
