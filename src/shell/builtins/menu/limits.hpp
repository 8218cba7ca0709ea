// The limits every menu keeps: how deep and how many items.
#pragma once

#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// Every menu a page can change or that shows somewhere stays within the limits after a change to
// `changed`.
Status check_extent(AppInner& app, const MenuNode& changed);

}  // namespace kurlo::shell::builtins
