// The menu group: menus built by pages, changed item by item, and shown as menu bars and pop-ups.
#include "shell/builtins/menu/commands.hpp"

#include <algorithm>
#include <format>

#include "shell/builtins/menu/accelerator.hpp"
#include "shell/builtins/menu/limits.hpp"
#include "shell/builtins/menu/menu.hpp"
#include "shell/builtins/menu/places.hpp"
#include "shell/builtins/menu/reading.hpp"

namespace kurlo::shell::builtins {
namespace {

// How insert_items places new items: after the last child, before the first, or at the index the
// "position" argument gives.
enum class Where { End, Start, Position };

// Resolves the container, picks the index, builds the items through items_arg, splices them into
// the children and only then checks the page's limits, because measure walks the children as they
// actually are. When the check fails, exactly the spliced range is erased again and made.keep() is
// not reached. When it passes, the new nodes are kept and every place showing the menu is marked
// for rebuilding.
Result<Json> insert_items(AppInner& app, Call& call, Where where) {
  auto menu = container_arg(app, call);
  if (!menu) return fail(menu.error());
  // Start means index 0. End and Position both begin at the current size, which appends, and
  // Position replaces that index below.
  std::size_t position = where == Where::Start ? 0 : (*menu)->children.size();
  if (where == Where::Position) {
    auto p = arg<std::uint32_t>(call, "position");
    if (!p) return fail(p.error());
    position = *p;
    // An index equal to the size is accepted and appends. With 3 children, positions 0 to 3 pass
    // and 4 fails.
    if (position > (*menu)->children.size())
      return fail(msg::position_out_of_range(position, (*menu)->children.size()));
  }
  NewNodes made(app, call);
  auto items = items_arg(app, call, **menu, made);
  if (!items) return fail(items.error());
  // An empty list changes nothing, so the limit check and the rebuild are both skipped.
  if (items->empty()) return Json(nullptr);
  auto& children = (*menu)->children;
  const auto at = children.begin() + static_cast<std::ptrdiff_t>(position);
  children.insert(at, items->begin(), items->end());
  // A failed check leaves the menu as it was before the call.
  if (auto r = check_extent(app, call, **menu); !r) {
    // The iterator is taken again from position because the insert may have reallocated the
    // vector. With position 2 and 3 items, elements 2, 3 and 4 are erased.
    const auto from = children.begin() + static_cast<std::ptrdiff_t>(position);
    children.erase(from, from + static_cast<std::ptrdiff_t>(items->size()));
    return fail(r.error());
  }
  made.keep();
  // rebuild_node rather than refresh_node, because the shape of the tree changed and built copies
  // must be made again.
  rebuild_node(app, **menu);
  return Json(nullptr);
}

using NodeQuery = std::function<Result<Json>(AppInner&, Call&, MenuNode&)>;

// Wraps a query on a single node, so each per-node command resolves "rid" the same way and returns
// node_arg's error before the query runs.
Body on_node(NodeQuery query) {
  return [query](AppInner& app, Call& call) -> Result<Json> {
    auto node = node_arg(app, call, "rid");
    if (!node) return fail(node.error());
    return query(app, call, **node);
  };
}

// Builds a fixed menu through create_node from the same kind of options tree a page passes to
// "new". Unlike "new", it runs no check_extent. The tree is one menu, two submenus and nine
// predefined items, so measure gives 12 items at depth 3, far inside kMaxMenuItems and
// kMaxMenuDepth.
Result<Json> create_default(AppInner& app, Call& call) {
  Json options = {
      {"kind", "Menu"},
      {"items",
       Json::array(
           {Json{{"kind", "Submenu"},
                 {"text", text::kEdit},
                 {"items",
                  Json::array(
                      {Json{{"kind", "Predefined"}, {"item", "Undo"}, {"accelerator", "Ctrl+Z"}},
                       Json{{"kind", "Predefined"}, {"item", "Redo"}, {"accelerator", "Ctrl+Shift+Z"}},
                       Json{{"kind", "Predefined"}, {"item", "Separator"}},
                       Json{{"kind", "Predefined"}, {"item", "Cut"}, {"accelerator", "Ctrl+X"}},
                       Json{{"kind", "Predefined"}, {"item", "Copy"}, {"accelerator", "Ctrl+C"}},
                       Json{{"kind", "Predefined"}, {"item", "Paste"}, {"accelerator", "Ctrl+V"}},
                       Json{{"kind", "Predefined"}, {"item", "SelectAll"}, {"accelerator", "Ctrl+A"}}})}},
            Json{{"kind", "Submenu"},
                 {"text", text::kWindow},
                 {"items", Json::array({Json{{"kind", "Predefined"}, {"item", "Minimize"}},
                                        Json{{"kind", "Predefined"}, {"item", "Maximize"}}})}}})}};
  NewNodes made(app, call);
  auto menu = create_node(app, call, options, "default", made);
  if (!menu) return fail(menu.error());
  // The nodes are kept only once the whole tree has been built.
  made.keep();
  return Json{{"rid", (*menu)->rid}, {"id", (*menu)->id}};
}
}  // namespace

// Registers the "menu" group. Each handler returns its answer, apart from popup, which is added to
// the table directly under the builtin prefix.
void add_menu(Table& table) {
  add_group(
      table, "menu",
      {
          {"new",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto payload = object_payload(call, "kind");
             if (!payload) return fail(payload.error());
             // "kind" must be present; a missing one is reported as a missing key of this command
             // before create_node reads the options.
             if (!(*payload)->contains("kind"))
               return fail(msg::invalid_args("kind", call.command, msg::missing_key(call.command, "kind")));
             NewNodes made(app, call);
             auto node = create_node(app, call, **payload, "options", made);
             if (!node) return fail(node.error());
             // The new tree is measured against the depth and item limits; on failure the return
             // skips made.keep().
             if (auto r = check_extent(app, call, **node); !r) return fail(r.error());
             made.keep();
             return Json{{"rid", (*node)->rid}, {"id", (*node)->id}};
           }},
          {"create_default", create_default},
          {"append", [](AppInner& app, Call& call) { return insert_items(app, call, Where::End); }},
          {"prepend", [](AppInner& app, Call& call) { return insert_items(app, call, Where::Start); }},
          {"insert", [](AppInner& app, Call& call) { return insert_items(app, call, Where::Position); }},
          {"remove",
           [](AppInner& app, Call& call) -> Result<Json> {
             // Removes one direct child by node identity. Nodes under a submenu do not count as in
             // the menu. If the same node sits twice among the children, std::find takes only the
             // first occurrence.
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             auto item = node_arg(app, call, "item");
             if (!item) return fail(item.error());
             auto& children = (*menu)->children;
             auto it = std::find(children.begin(), children.end(), *item);
             if (it == children.end()) return fail(msg::not_in_menu((*item)->rid, (*menu)->rid));
             children.erase(it);
             rebuild_node(app, **menu);
             return Json(nullptr);
           }},
          {"remove_at",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             auto position = arg<std::uint32_t>(call, "position");
             if (!position) return fail(position.error());
             auto& children = (*menu)->children;
             // An index past the end is not an error here, unlike in insert: the answer is null
             // and nothing changes.
             if (*position >= children.size()) return Json(nullptr);
             // The shared_ptr is copied before the erase, so the node is still alive when it is
             // described in the answer.
             auto removed = children[*position];
             children.erase(children.begin() + *position);
             rebuild_node(app, **menu);
             return describe(*removed);
           }},
          {"items",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             Json out = Json::array();
             // Lists only direct children, in order; submenus are not opened.
             for (const auto& child : (*menu)->children) out.push_back(describe(*child));
             return out;
           }},
          {"get",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             auto id = arg<std::string>(call, "id");
             if (!id) return fail(id.error());
             // Matches the page-given id among direct children. Ids need not be unique, so the
             // first match wins.
             for (const auto& child : (*menu)->children)
               if (child->id == *id) return describe(*child);
             return Json(nullptr);
           }},
          {"set_as_app_menu",
           [](AppInner& app, Call& call) -> Result<Json> {
             // Makes the menu the default for windows: it goes to every window without a menu of
             // its own. The shown-items check counts one copy per taking window, minus the copies
             // those windows show now. Then app_menu is recorded and each taker's bar is replaced.
             // The answer describes the previous app menu.
             auto menu = menu_arg(app, call, "rid");
             if (!menu) return fail(menu.error());
             auto& state = menu_state(app);
             // Windows with a menu of their own keep it.
             std::vector<WindowEntry*> takers;
             std::vector<const Place*> replaced;
             for (auto& [label, entry] : app.windows) {
               auto it = state.windows.find(label);
               // A window keeps its menu only if its entry was set by set_as_window_menu (from_app
               // false) and still refers to this same GTK window. An entry left by a closed window
               // of the same label is taken over.
               if (it == state.windows.end() || it->second.from_app || it->second.window != entry->window) {
                 takers.push_back(entry.get());
                 if (it != state.windows.end()) replaced.push_back(&it->second);
               }
             }
             // For example, 3 takers and a 100-item menu add 300 shown items, less the items of
             // the replaced copies.
             if (auto r = check_shown(app, **menu, takers.size(), replaced); !r) return fail(r.error());
             Json previous = state.app_menu ? describe(*state.app_menu) : Json(nullptr);
             state.app_menu = *menu;
             // from_app true lets a later set_as_app_menu replace these bars again.
             for (WindowEntry* entry : takers) set_window_menu(app, *entry, *menu, true);
             return previous;
           }},
          {"set_as_window_menu",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = menu_arg(app, call, "rid");
             if (!menu) return fail(menu.error());
             // One new copy replaces the window's current bar, if it has one, so only that bar
             // stops counting in the check. from_app false keeps later app menus away from this
             // window. The answer describes the window's previous menu.
             auto entry = target_window(app, call);
             if (!entry) return fail(entry.error());
             auto& windows = menu_state(app).windows;
             std::vector<const Place*> replaced;
             if (auto it = windows.find((*entry)->label); it != windows.end())
               replaced.push_back(&it->second);
             if (auto r = check_shown(app, **menu, 1, replaced); !r) return fail(r.error());
             return set_window_menu(app, **entry, *menu, false);
           }},
          // Help and window-list menus are roles of another desktop's global menu bar; here the
          // submenu is checked and nothing else changes.
          {"set_as_help_menu", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             // Only the kind is checked; nothing is stored.
             if (n.kind != MenuKind::Submenu) return fail(msg::submenu_required(n.rid));
             return Json(nullptr);
           })},
          {"set_as_window_list_menu", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             if (n.kind != MenuKind::Submenu) return fail(msg::submenu_required(n.rid));
             return Json(nullptr);
           })},
          {"text", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             // Every kind has text except the root Menu and the separator.
             if (!has_text(n)) return fail(msg::no_text(n.rid));
             return Json(n.text);
           })},
          {"set_text", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             // Order matters: argument, kind, character limit, then the byte charge. The node's
             // text changes only after resize_resource accepts the new charge, so a refusal leaves
             // the node untouched. For example, "Save" charged 4 + 4*40 = 164 bytes; "Save as"
             // charges 7 + 7*40 = 287, so bytes grows by 123.
             auto text = arg<std::string>(call, "text");
             if (!text) return fail(text.error());
             if (!has_text(n)) return fail(msg::no_text(n.rid));
             // The limit counts code points, not bytes, so a 512-character text may take more than
             // 512 bytes of UTF-8.
             if (text_chars(*text) > kMaxShownTextChars)
               return fail(msg::menu_text_limit(kMaxShownTextChars));
             if (auto r = resize_resource(n, n.bytes - text_charge(n.text) + text_charge(*text)); !r)
               return fail(r.error());
             n.text = *text;
             // Text and enabled or checked state are updated in the built items in place; no
             // rebuild is needed.
             refresh_node(app, n);
             return Json(nullptr);
           })},
          {"is_enabled", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             // Root menus and predefined items have no enabled state of their own.
             if (!has_enabled(n)) return fail(msg::no_enabled(n.rid));
             return Json(n.enabled);
           })},
          {"set_enabled", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             auto enabled = arg<bool>(call, "enabled");
             if (!enabled) return fail(enabled.error());
             if (!has_enabled(n)) return fail(msg::no_enabled(n.rid));
             n.enabled = *enabled;
             refresh_node(app, n);
             return Json(nullptr);
           })},
          {"is_checked", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             // Only Check items carry a checked state.
             if (n.kind != MenuKind::Check) return fail(msg::not_checkable(n.rid));
             return Json(n.checked);
           })},
          {"set_checked", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             auto checked = arg<bool>(call, "checked");
             if (!checked) return fail(checked.error());
             if (n.kind != MenuKind::Check) return fail(msg::not_checkable(n.rid));
             n.checked = *checked;
             refresh_node(app, n);
             return Json(nullptr);
           })},
          {"set_accelerator", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             // An absent or empty accelerator clears it, leaving key 0 and no modifiers. Every
             // kind but the root Menu is accepted, and the refusal reuses the no-text message. The
             // change is applied with rebuild_node because a bar's accelerator group is handed to
             // fill_menu_shell when the bar is built.
             auto text = opt_arg<std::string>(call, "accelerator");
             if (!text) return fail(text.error());
             if (!has_enabled(n) && n.kind != MenuKind::Predefined) return fail(msg::no_text(n.rid));
             guint key = 0;
             GdkModifierType mods{};
             if (*text && !(*text)->empty())
               if (auto r = parse_accelerator(**text, key, mods); !r)
                 return fail(msg::invalid_args("accelerator", call.command, r.error()));
             const std::string accelerator = text->value_or("");
             // Unlike text, the accelerator is charged byte for byte. Going from "Ctrl+S" to
             // "Ctrl+Shift+S" adds 6.
             if (auto r = resize_resource(n, n.bytes - n.accelerator.size() + accelerator.size()); !r)
               return fail(r.error());
             n.accelerator = accelerator;
             n.key = key;
             n.modifiers = mods;
             rebuild_node(app, n);
             return Json(nullptr);
           })},
          {"set_icon", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             // An absent icon clears it; a given rid must name an image resource. Only Icon items
             // take one.
             auto rid = opt_arg<std::uint32_t>(call, "icon");
             if (!rid) return fail(rid.error());
             if (n.kind != MenuKind::Icon) return fail(msg::no_icon(n.rid));
             std::shared_ptr<Image> icon;
             if (*rid) {
               auto image = resource_as<Image>(app, call, **rid, "an image");
               if (!image) return fail(image.error());
               icon = *image;
             }
             n.icon = icon;
             refresh_node(app, n);
             return Json(nullptr);
           })},
      });
  // It answers when its pop-up shows, in a later turn of the main loop.
  table.emplace(std::format("{}menu|popup", kBuiltinPrefix), popup_menu);
}

}  // namespace kurlo::shell::builtins
