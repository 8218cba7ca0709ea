/*
 * Enforces the menu limits in two layers: each tree's depth and item count as measure reports
 * them, and for each page the total of items that its menus show across every place that shows
 * one. check_extent runs after a tree has changed; check_shown runs before a menu is put in more
 * places. Each call shares one Known cache across its measurements, so shared subtrees are walked
 * once. When the shown total is over the limit, the page's hidden pop-ups are dropped once and the
 * total is counted again before the change is refused.
 */
#include "shell/builtins/menu/limits.hpp"

#include <algorithm>
#include <unordered_map>

#include "shell/builtins/menu/menu.hpp"

namespace kurlo::shell::builtins {
namespace {

using Known = std::unordered_map<const MenuNode*, Extent>;

// Items a copy of `menu` holds; the menu itself is the copy, not an item of it.
std::uint64_t items_of(const MenuNode& menu, Known& known) { return measure(menu, known).items - 1; }

// Items that the copies of `page`'s menus show, but for the copies `replaced`.
std::uint64_t shown_items(AppInner& app, const PageBudget* page, Known& known,
                          const std::vector<const Place*>& replaced) {
  std::uint64_t total = 0;
  // Places showing another page's menu are skipped. Replaced places are matched by address, so
  // their copies stop counting.
  for_each_shown(menu_state(app), [&](const Place& place) {
    if (!place.menu || place.menu->budget.get() != page) return;
    if (std::find(replaced.begin(), replaced.end(), &place) != replaced.end()) return;
    total += items_of(*place.menu, known);
  });
  return total;
}

}  // namespace

// Measures every menu node among the calling page's resources, not only trees that hold changed,
// since a changed node may be shared into several of them. Then it checks the trees the page's
// menus show, which may still hold nodes the page has closed. Last comes the page's shown-item
// total.
Status check_extent(AppInner& app, const Call& call, const MenuNode& changed) {
  Known known;
  auto check = [&](const MenuNode& root) -> Status {
    const Extent extent = measure(root, known);
    if (extent.depth > kMaxMenuDepth) return fail(msg::menu_too_deep(changed.rid, kMaxMenuDepth));
    if (extent.items > kMaxMenuItems) return fail(msg::menu_too_large(changed.rid, kMaxMenuItems));
    return {};
  };
  // Only the calling page's nodes change; the menus it shows may hold nodes it has closed.
  for (const auto& [rid, resource] : resources(app, call).all())
    if (const auto* node = dynamic_cast<const MenuNode*>(resource.get()))
      if (auto r = check(*node); !r) return r;
  // for_each_shown cannot stop early, so after the first failure the lambda checks nothing more
  // and keeps that error.
  Status shown_ok;
  for_each_shown(menu_state(app), [&](const Place& place) {
    if (shown_ok && place.menu && place.menu->budget == changed.budget) shown_ok = check(*place.menu);
  });
  if (!shown_ok) return shown_ok;
  const PageBudget* page = changed.budget.get();
  // Over 4096, the page's hidden pop-ups are dropped and the items counted again. The check fails
  // only if dropping fails or the total is still over.
  if (shown_items(app, page, known, {}) > kMaxShownMenuItems &&
      (!drop_hidden_popups(app, page, {}) || shown_items(app, page, known, {}) > kMaxShownMenuItems))
    return fail(msg::shown_menu_items_limit(kMaxShownMenuItems));
  return {};
}

// The total is the page's shown items, less the replaced places, plus copies times the menu's
// items. For example, two bars of a 1000-item menu make 2000; adding a 1500-item menu to two more
// windows gives 2000 + 3000 = 5000 > 4096, refused unless dropping hidden pop-ups brings it back
// under.
Status check_shown(AppInner& app, const MenuNode& menu, std::size_t copies,
                   const std::vector<const Place*>& replaced) {
  Known known;
  const PageBudget* page = menu.budget.get();
  auto total = [&] { return shown_items(app, page, known, replaced) + copies * items_of(menu, known); };
  if (total() > kMaxShownMenuItems && (!drop_hidden_popups(app, page, replaced) || total() > kMaxShownMenuItems))
    return fail(msg::shown_menu_items_limit(kMaxShownMenuItems));
  return {};
}

// One new copy that replaces nothing.
Status check_menu_copy(AppInner& app, const MenuNode& menu) { return check_shown(app, menu, 1, {}); }

}  // namespace kurlo::shell::builtins
