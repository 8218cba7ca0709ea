// The limits menus keep: how deep and how many items each menu holds, and how many items one page
// makes the shell show over every copy of its menus.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/builtins/menu/model.hpp"
#include "shell/builtins/menu/places.hpp"

namespace kurlo::shell::builtins {

// Every copy is a GTK widget per item; four copies of the largest menu, and the items of a menu
// given to four tray icons count four times.
inline constexpr std::uint64_t kMaxShownMenuItems = 4096;

// Every menu of the calling page stays within the limits after a change to `changed`, and so do
// the items that the page's menus show wherever they show.
Status check_extent(AppInner& app, const Call& call, const MenuNode& changed);

// Refuses `copies` new copies of `menu` in place of the copies `replaced` (which stop counting)
// where the page that made the menu would show more than its limit of items.
Status check_shown(AppInner& app, const MenuNode& menu, std::size_t copies,
                   const std::vector<const Place*>& replaced);

}  // namespace kurlo::shell::builtins
