/*
 * Reads the menu arguments of a page's call: existing nodes are looked up by resource id among the
 * calling page's resources, and new nodes are built from option objects. create_node and item_from
 * call each other, so an options object may hold new items inside it, each built and registered
 * before its parent. Every id registered goes into the caller's NewNodes, whose destructor removes
 * each recorded id unless keep() ran first, so a call that fails midway leaves none of its new
 * nodes behind. items_arg adds the checks a parent needs: the item count, no root menus as items
 * and no cycles.
 */
#include "shell/builtins/menu/reading.hpp"

#include <unordered_set>

#include "shell/builtins/menu/accelerator.hpp"
#include "shell/builtins/menu/menu.hpp"

namespace kurlo::shell::builtins {
namespace {

// An item given as a resource id, or as the options of a new item.
Result<std::shared_ptr<MenuNode>> item_from(AppInner& app, const Call& call, const Json& value,
                                            std::string_view key, NewNodes& made) {
  // An object builds a new node, with its own nested items, into the same `made`; any other value
  // must read as a uint32 resource id, else the error names `key`.
  if (value.is_object()) return create_node(app, call, value, key, made);
  std::uint32_t rid = 0;
  if (auto read = read_value(value, rid); !read)
    return fail(
        msg::invalid_args(key, call.command, reason::invalid_type(value, "a menu item id or options")));
  return resource_as<MenuNode>(app, call, rid, "a menu item");
}

// An absent or null option leaves `out` untouched, so callers set the default first: `kind` stays
// "MenuItem" when the options have no "kind".
template <class T>
Status read_option(const Call& call, const Json& options, std::string_view name, std::string_view key,
                   T& out) {
  auto it = options.find(std::string(name));
  if (it == options.end() || it->is_null()) return {};
  if (auto read = read_value(*it, out); !read)
    return fail(msg::invalid_args(key, call.command, read.error()));
  return {};
}

}  // namespace

// Removes each rid still recorded from the page's resources; keep() empties the list, so a call
// that succeeded keeps its nodes.
NewNodes::~NewNodes() {
  for (std::uint32_t rid : rids_) resources(app_, call_).remove(rid);
}

// Any kind of node: the id is read as uint32 from the call's arguments and must name a MenuNode of
// this page.
Result<std::shared_ptr<MenuNode>> node_arg(AppInner& app, const Call& call, std::string_view key) {
  auto rid = arg<std::uint32_t>(call, key);
  if (!rid) return fail(rid.error());
  return resource_as<MenuNode>(app, call, *rid, "a menu item");
}

// Submenus pass as well as menus; the error names the node's rid, not the argument.
Result<std::shared_ptr<MenuNode>> container_arg(AppInner& app, const Call& call) {
  auto node = node_arg(app, call, "rid");
  if (!node) return fail(node.error());
  if (!is_container(**node)) return fail(msg::not_a_container((*node)->rid));
  return node;
}

// Unlike container_arg, only a root menu (MenuKind::Menu) passes; a submenu fails with
// root_menu_required.
Result<std::shared_ptr<MenuNode>> menu_arg(AppInner& app, const Call& call, std::string_view key) {
  auto rid = arg<std::uint32_t>(call, key);
  if (!rid) return fail(rid.error());
  auto node = resource_as<MenuNode>(app, call, *rid, "a menu");
  if (!node) return fail(node.error());
  if ((*node)->kind != MenuKind::Menu) return fail(msg::root_menu_required(*rid));
  return node;
}

Result<std::shared_ptr<MenuNode>> create_node(AppInner& app, const Call& call, const Json& options,
                                              std::string_view key, NewNodes& made) {
  if (!options.is_object())
    return fail(msg::invalid_args(key, call.command, reason::invalid_type(options, "menu item options")));
  auto node = std::make_shared<MenuNode>();
  std::string kind = "MenuItem";
  if (auto r = read_option(call, options, "kind", key, kind); !r) return fail(r.error());
  auto found = kind_from_name(kind);
  if (!found) return fail(msg::invalid_args(key, call.command, reason::unknown_variant(kind, kind_names())));
  node->kind = *found;
  // A predefined item takes its default text from its table entry; the "text" option is read
  // afterwards, so a given text replaces it.
  if (node->kind == MenuKind::Predefined) {
    std::string item;
    if (auto r = read_option(call, options, "item", key, item); !r) return fail(r.error());
    auto p = predefined_from_name(item);
    if (!p)
      return fail(msg::invalid_args(key, call.command, reason::unknown_variant(item, predefined_names())));
    node->predefined = p->item;
    node->text = p->text;
  }
  if (auto r = read_option(call, options, "id", key, node->id); !r) return fail(r.error());
  if (auto r = read_option(call, options, "text", key, node->text); !r) return fail(r.error());
  // Checked once both the predefined default and the given text are in place, counting characters
  // through text_chars, not bytes.
  if (text_chars(node->text) > kMaxShownTextChars) return fail(msg::menu_text_limit(kMaxShownTextChars));
  if (auto r = read_option(call, options, "enabled", key, node->enabled); !r) return fail(r.error());
  if (auto r = read_option(call, options, "checked", key, node->checked); !r) return fail(r.error());
  if (auto r = read_option(call, options, "accelerator", key, node->accelerator); !r) return fail(r.error());
  // Only a non-empty accelerator is parsed; a parse error is reported under the argument `key`.
  if (!node->accelerator.empty())
    if (auto r = parse_accelerator(node->accelerator, node->key, node->modifiers); !r)
      return fail(msg::invalid_args(key, call.command, r.error()));
  std::optional<std::uint32_t> icon;
  if (auto r = read_option(call, options, "icon", key, icon); !r) return fail(r.error());
  if (icon) {
    auto image = resource_as<Image>(app, call, *icon, "an image");
    if (!image) return fail(image.error());
    node->icon = *image;
  }
  // Items are read only for a menu or submenu; each child may be new (built recursively) or an
  // existing id, but never a root menu.
  if (auto items = options.find("items"); items != options.end() && !items->is_null()) {
    if (!is_container(*node))
      return fail(msg::invalid_args(key, call.command, "only a menu or submenu has items"));
    if (!items->is_array())
      return fail(msg::invalid_args(key, call.command, reason::invalid_type(*items, "a sequence")));
    for (const auto& value : *items) {
      auto child = item_from(app, call, value, key, made);
      if (!child) return fail(child.error());
      if ((*child)->kind == MenuKind::Menu) return fail(msg::submenu_required((*child)->rid));
      node->children.push_back(*child);
    }
  }
  // The node's charge, taken before a missing id defaults to the rid, so a generated id is not
  // charged: id "a" and accelerator "Ctrl+S" charge 1 + 6 bytes plus text_charge of the text.
  node->bytes = node->id.size() + text_charge(node->text) + node->accelerator.size();
  // The node is registered after all its new children, which are already recorded in `made`; if
  // this add fails, made's destructor removes those children.
  auto rid = resources(app, call).add(node);
  if (!rid) return fail(rid.error());
  made.add(*rid);
  // An empty id becomes the rid the resource table gave, in decimal: rid 42 gives id "42".
  if (node->id.empty()) node->id = std::to_string(node->rid);
  return node;
}

// The `items` argument: one item or a list, each an id or new item options.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(AppInner& app, const Call& call,
                                                         const MenuNode& parent, NewNodes& made) {
  auto payload = object_payload(call, "items");
  if (!payload) return fail(payload.error());
  auto it = (*payload)->find("items");
  if (it == (*payload)->end())
    return fail(msg::invalid_args("items", call.command, msg::missing_key(call.command, "items")));
  // Each item is one more in the menu, before anything is read.
  if (it->is_array() && parent.children.size() + it->size() >= kMaxMenuItems)
    return fail(msg::menu_too_large(parent.rid, kMaxMenuItems));
  std::vector<std::shared_ptr<MenuNode>> out;
  // Shared by the items' walks, so that each node is walked once however many items lead to it.
  std::unordered_set<const MenuNode*> clear_of_parent;
  auto take = [&](const Json& value) -> Status {
    auto item = item_from(app, call, value, "items", made);
    if (!item) return fail(item.error());
    if ((*item)->kind == MenuKind::Menu) return fail(msg::submenu_required((*item)->rid));
    // An item that leads to `parent` would make the parent hold itself once added.
    if (contains(**item, parent, clear_of_parent)) return fail(msg::menu_cycle((*item)->rid, parent.rid));
    out.push_back(*item);
    return {};
  };
  // A list takes each of its values in order and stops at the first error; any other value is
  // taken as one item.
  if (it->is_array()) {
    for (const auto& value : *it)
      if (auto r = take(value); !r) return fail(r.error());
  } else if (auto r = take(*it); !r) {
    return fail(r.error());
  }
  return out;
}

}  // namespace kurlo::shell::builtins
