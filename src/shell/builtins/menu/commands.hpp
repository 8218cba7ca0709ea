// Menu command bodies kept in files of their own.
#pragma once

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

// "popup": shows a menu at a point of a window, or at the pointer. It answers once the pop-up is
// shown, or once a newer one for the same window takes its place.
void popup_menu(AppInner& app, Call& call);

}  // namespace kurlo::shell::builtins
