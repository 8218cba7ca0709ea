// Reading menu arguments: nodes named by resource id, and new nodes from the options a page
// writes.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// Any menu node named by the argument `key`.
Result<std::shared_ptr<MenuNode>> node_arg(AppInner& app, const Call& call, std::string_view key);
// The menu or submenu named by the argument "rid".
Result<std::shared_ptr<MenuNode>> container_arg(AppInner& app, const Call& call);

// A new node (and the new items inside it) from options, added to the calling page's resources;
// errors name the argument `key`.
Result<std::shared_ptr<MenuNode>> create_node(AppInner& app, const Call& call, const Json& options,
                                              std::string_view key);

// The `items` argument: one item or a list, each an id or new item options, none of which may
// contain `parent`.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(AppInner& app, const Call& call,
                                                         const MenuNode& parent);

}  // namespace kurlo::shell::builtins
