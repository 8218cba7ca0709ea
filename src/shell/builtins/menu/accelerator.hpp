// Keyboard accelerators as pages write them: "CmdOrCtrl+Shift+Q", "Alt+F4", "F5".
#pragma once

#include <gdk/gdk.h>

#include <string_view>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

// Modifiers and one key, joined by "+"; the error names the text.
Status parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods);

}  // namespace kurlo::shell::builtins
