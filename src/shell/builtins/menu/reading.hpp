// Reading menu arguments: nodes named by resource id, and new nodes from the options a page
// writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {

// Any menu node named by the argument `key`.
Result<std::shared_ptr<MenuNode>> node_arg(AppInner& app, const Call& call, std::string_view key);
// The menu or submenu named by the argument "rid".
Result<std::shared_ptr<MenuNode>> container_arg(AppInner& app, const Call& call);

// The nodes one call adds to its page: they leave the page again unless the call keeps them, so a
// call that fails midway leaves nothing behind.
class NewNodes {
 public:
  NewNodes(AppInner& app, const Call& call) : app_(app), call_(call) {}
  NewNodes(const NewNodes&) = delete;
  NewNodes& operator=(const NewNodes&) = delete;
  ~NewNodes();
  void add(std::uint32_t rid) { rids_.push_back(rid); }
  void keep() { rids_.clear(); }

 private:
  AppInner& app_;
  const Call& call_;
  std::vector<std::uint32_t> rids_;
};

// A new node (and the new items inside it) from options, added to the calling page's resources;
// errors name the argument `key`.
Result<std::shared_ptr<MenuNode>> create_node(AppInner& app, const Call& call, const Json& options,
                                              std::string_view key, NewNodes& made);

// The `items` argument: one item or a list, each an id or new item options, none of which may
// contain `parent`, and no more than a menu holds.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(AppInner& app, const Call& call,
                                                         const MenuNode& parent, NewNodes& made);

}  // namespace kurlo::shell::builtins
