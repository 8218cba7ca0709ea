#include "shell/builtins/menu/limits.hpp"

#include "shell/builtins/menu/places.hpp"

namespace kurlo::shell::builtins {

Status check_extent(AppInner& app, const MenuNode& changed) {
  std::unordered_map<const MenuNode*, Extent> known;
  auto check = [&](const MenuNode& root) -> Status {
    const Extent extent = measure(root, known);
    if (extent.depth > kMaxMenuDepth) return fail(msg::menu_too_deep(changed.rid, kMaxMenuDepth));
    if (extent.items > kMaxMenuItems) return fail(msg::menu_too_large(changed.rid, kMaxMenuItems));
    return {};
  };
  for (const Resources* page : all_page_resources(app))
    for (const auto& [rid, resource] : page->all())
      if (const auto* node = dynamic_cast<const MenuNode*>(resource.get()))
        if (auto r = check(*node); !r) return r;
  const auto& state = menu_state(app);
  if (state.app_menu)
    if (auto r = check(*state.app_menu); !r) return r;
  for (const auto& [label, wm] : state.windows)
    if (wm.menu)
      if (auto r = check(*wm.menu); !r) return r;
  return {};
}

}  // namespace kurlo::shell::builtins
