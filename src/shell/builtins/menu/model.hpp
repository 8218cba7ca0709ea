// The menu model: a tree of nodes that pages build, share between menus and change item by item.
// It knows nothing of where a menu shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {

enum class MenuKind { Menu, Submenu, MenuItem, Check, Icon, Predefined };

enum class PredefinedItem { Separator, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize };

struct MenuNode : Resource {
  MenuKind kind = MenuKind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // as the page wrote it; empty for none
  guint key = 0;
  GdkModifierType modifiers{};
  std::shared_ptr<Image> icon;
  PredefinedItem predefined = PredefinedItem::Separator;
  std::vector<std::shared_ptr<MenuNode>> children;
};

// Far beyond any menu a person uses; keeps what a page builds cheap to show and to walk.
inline constexpr std::size_t kMaxMenuDepth = 16;
inline constexpr std::uint64_t kMaxMenuItems = 1024;

// A text that a menu or a tray icon shows (an item's text, a tray's tooltip and title) is one line
// of a menu, a panel or a tooltip. At the menu font, about 7 pixels a character, the widest line a
// 4K screen shows is some 550 characters; a longer text only costs memory and layout time.
inline constexpr std::size_t kMaxShownTextChars = 512;
// GTK holds 34 to 40 bytes for each character it lays out (glyphs, their positions and clusters,
// the layout's lines) besides the text itself: a menu item's text is charged at that.
inline constexpr std::uint64_t kLaidOutBytesPerChar = 40;

// Characters (code points) of a UTF-8 text.
std::size_t text_chars(std::string_view text);
// What a menu item's text costs its page, shown.
std::uint64_t text_charge(std::string_view text);

std::optional<MenuKind> kind_from_name(std::string_view name);
std::string_view kind_name(MenuKind kind);
std::vector<std::string_view> kind_names();

struct Predefined {
  PredefinedItem item;
  const char* text;  // shown as the item's text
};
std::optional<Predefined> predefined_from_name(std::string_view name);
std::vector<std::string_view> predefined_names();

bool is_container(const MenuNode& n);
bool has_text(const MenuNode& n);
bool has_enabled(const MenuNode& n);

// {rid, id, kind}, as pages see a node.
Json describe(const MenuNode& n);

// Whether `node` is `tree` or lies anywhere under it.
bool contains(const MenuNode& tree, const MenuNode& node);
// The same, skipping the nodes in `clear`, which are known not to lead to `node`; when it answers
// false, every node under `tree` is in `clear`. Walks of many trees that share nodes stay linear.
bool contains(const MenuNode& tree, const MenuNode& node, std::unordered_set<const MenuNode*>& clear);

// Levels of a tree (the menu itself is one) and the items a built menu of it holds, itself
// included; items stop counting just past the limit.
struct Extent {
  std::size_t depth = 1;
  std::uint64_t items = 1;
};

// Measures `root`, reusing and filling `known` (trees share nodes).
Extent measure(const MenuNode& root, std::unordered_map<const MenuNode*, Extent>& known);

}  // namespace kurlo::shell::builtins
