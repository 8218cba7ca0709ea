/*
 * Translates the names pages write into node kinds and predefined items and back, says which
 * properties each kind has, counts what a text costs, and walks node graphs in which menus share
 * nodes. contains and measure use explicit stacks plus sets or maps of nodes already seen, so each
 * shared node is visited once and no recursion follows a page's nesting.
 */
#include "shell/builtins/menu/model.hpp"

#include <algorithm>
#include <unordered_set>

namespace kurlo::shell::builtins {
namespace {

struct KindName {
  std::string_view name;
  MenuKind kind;
};
// The order of this table is the order kind_names reports.
constexpr KindName kKinds[] = {{"Menu", MenuKind::Menu},         {"Submenu", MenuKind::Submenu},
                               {"MenuItem", MenuKind::MenuItem}, {"Check", MenuKind::Check},
                               {"Icon", MenuKind::Icon},         {"Predefined", MenuKind::Predefined}};

struct PredefinedName {
  std::string_view name;
  PredefinedItem item;
  const char* text;
};
// The separator's text is empty, and has_text treats it as having none.
constexpr PredefinedName kPredefined[] = {{"Separator", PredefinedItem::Separator, ""},
                                          {"Undo", PredefinedItem::Undo, text::kUndo},
                                          {"Redo", PredefinedItem::Redo, text::kRedo},
                                          {"Cut", PredefinedItem::Cut, text::kCut},
                                          {"Copy", PredefinedItem::Copy, text::kCopy},
                                          {"Paste", PredefinedItem::Paste, text::kPaste},
                                          {"SelectAll", PredefinedItem::SelectAll, text::kSelectAll},
                                          {"Minimize", PredefinedItem::Minimize, text::kMinimize},
                                          {"Maximize", PredefinedItem::Maximize, text::kMaximize}};

}  // namespace

// Exact, case-sensitive match by linear search.
std::optional<MenuKind> kind_from_name(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

// All six MenuKind values are listed, so the empty fallback is not reached for any declared kind.
std::string_view kind_name(MenuKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "";
}

std::vector<std::string_view> kind_names() {
  std::vector<std::string_view> out;
  for (const auto& k : kKinds) out.push_back(k.name);
  return out;
}

std::optional<Predefined> predefined_from_name(std::string_view name) {
  for (const auto& p : kPredefined)
    if (p.name == name) return Predefined{p.item, p.text};
  return std::nullopt;
}

std::vector<std::string_view> predefined_names() {
  std::vector<std::string_view> out;
  for (const auto& p : kPredefined) out.push_back(p.name);
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" (2 bytes) counts 1; "a€"
// (1 + 3 bytes) counts 2. Malformed input is not checked.
std::size_t text_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// "Open" costs 4 + 4*40 = 164 bytes; "é" costs 2 + 40 = 42.
std::uint64_t text_charge(std::string_view text) {
  return text.size() + text_chars(text) * kLaidOutBytesPerChar;
}

bool is_container(const MenuNode& n) { return n.kind == MenuKind::Menu || n.kind == MenuKind::Submenu; }
bool has_text(const MenuNode& n) {
  return n.kind != MenuKind::Menu &&
         !(n.kind == MenuKind::Predefined && n.predefined == PredefinedItem::Separator);
}
// Predefined items have text but no enabled flag; the root Menu has neither.
bool has_enabled(const MenuNode& n) { return n.kind != MenuKind::Menu && n.kind != MenuKind::Predefined; }

Json describe(const MenuNode& n) { return Json{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}}; }

// Menus may share items, so walks keep what they have seen and never recurse: a page decides how
// deep and how wide its menus are.
bool contains(const MenuNode& tree, const MenuNode& node) {
  std::unordered_set<const MenuNode*> clear;
  return contains(tree, node, clear);
}

bool contains(const MenuNode& tree, const MenuNode& node, std::unordered_set<const MenuNode*>& clear) {
  // The tree's root goes into clear first; a root already there answers false at once. Nodes are
  // marked when pushed, so each is pushed at most once.
  if (!clear.insert(&tree).second) return false;
  std::vector<const MenuNode*> pending{&tree};
  while (!pending.empty()) {
    const MenuNode* at = pending.back();
    pending.pop_back();
    if (at == &node) return true;
    for (const auto& child : at->children)
      if (clear.insert(child.get()).second) pending.push_back(child.get());
  }
  return false;
}

// Measures in post-order over an explicit stack of (node, index of next child). A node gets its
// Extent only after all its children have one. For example, a menu with two plain items gives each
// item {1,1} and the menu {depth 2, items 3}. The cap stops counts from growing without bound when
// a node is reused many times under many parents.
Extent measure(const MenuNode& root, std::unordered_map<const MenuNode*, Extent>& known) {
  std::vector<std::pair<const MenuNode*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const MenuNode* node = pending.back().first;
    // next is a reference into pending. It is read and bumped before the emplace_back below, which
    // may reallocate, and is not used after that.
    std::size_t& next = pending.back().second;
    // A node already measured through another parent is popped without being walked again.
    if (next == 0 && known.contains(node)) {
      pending.pop_back();
      continue;
    }
    if (next < node->children.size()) {
      const MenuNode* child = node->children[next++].get();
      if (!known.contains(child)) pending.emplace_back(child, 0);
      continue;
    }
    Extent extent;
    for (const auto& child : node->children) {
      // Every child is known by now: it was either known already or was pushed and finished before
      // this node got back to the top.
      const Extent& below = known.at(child.get());
      extent.depth = std::max(extent.depth, below.depth + 1);
      // The sum stops at kMaxMenuItems + 1, enough to tell "over the limit" and no larger, even
      // where sharing multiplies counts.
      extent.items = std::min(extent.items + below.items, kMaxMenuItems + 1);
    }
    known.emplace(node, extent);
    pending.pop_back();
  }
  return known.at(&root);
}

}  // namespace kurlo::shell::builtins
