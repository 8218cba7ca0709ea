// The menu model: what a tree of shared nodes holds once built, and the walks that pages decide the
// size of.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "shell/builtins/menu/accelerator.hpp"
#include "shell/builtins/menu/model.hpp"

namespace kurlo::shell::builtins {
namespace {

std::shared_ptr<MenuNode> node(MenuKind kind, std::vector<std::shared_ptr<MenuNode>> children = {}) {
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  n->children = std::move(children);
  return n;
}

std::vector<std::shared_ptr<MenuNode>> items(std::size_t count) {
  std::vector<std::shared_ptr<MenuNode>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(node(MenuKind::MenuItem));
  return out;
}

// A submenu of 32 items shown 31 times: the largest menu a page may build from 34 nodes.
struct SharedMenu {
  std::shared_ptr<MenuNode> submenu = node(MenuKind::Submenu, items(32));
  std::shared_ptr<MenuNode> menu = node(MenuKind::Menu, std::vector<std::shared_ptr<MenuNode>>(31, submenu));
};

TEST(MenuExtent, CountsEveryBuiltItemOfSharedSubmenus) {
  SharedMenu shared;
  std::unordered_map<const MenuNode*, Extent> known;
  const Extent extent = measure(*shared.menu, known);
  EXPECT_EQ(extent.items, 1024u);  // the menu itself and 31 × (1 + 32)
  EXPECT_EQ(extent.depth, 3u);
  // Each node is measured once, however often it is shown.
  EXPECT_EQ(known.size(), 34u);
  // Measured again from what is known, unchanged.
  EXPECT_EQ(measure(*shared.menu, known).items, 1024u);

  // One reference more passes the limit; the count stops just past it.
  shared.menu->children.push_back(shared.submenu);
  known.clear();
  EXPECT_EQ(measure(*shared.menu, known).items, kMaxMenuItems + 1);
}

TEST(MenuContains, FindsANodeUnderSharedSubmenus) {
  SharedMenu shared;
  const auto& leaf = shared.submenu->children.back();
  EXPECT_TRUE(contains(*shared.menu, *leaf));
  EXPECT_TRUE(contains(*shared.menu, *shared.menu));
  EXPECT_FALSE(contains(*shared.submenu, *shared.menu));
  EXPECT_FALSE(contains(*leaf, *shared.submenu));
}

TEST(MenuContains, ManyItemsSharingNodesWalkEachNodeOnce) {
  // Items as a page appends them: the same large submenu a thousand times, then one that holds the
  // target menu.
  SharedMenu shared;
  auto target = node(MenuKind::Submenu);
  auto holder = node(MenuKind::Submenu, {node(MenuKind::Submenu, {target})});
  std::unordered_set<const MenuNode*> clear;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(contains(*shared.menu, *target, clear));
  // The menu, its submenu and the 32 items: walked once and remembered.
  EXPECT_EQ(clear.size(), 34u);
  EXPECT_TRUE(contains(*holder, *target, clear));
}

TEST(MenuNames, KindsAndPredefinedItemsReadBackByName) {
  for (std::string_view name : kind_names()) {
    auto kind = kind_from_name(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(kind_name(*kind), name);
  }
  EXPECT_FALSE(kind_from_name("menu"));
  EXPECT_EQ(predefined_from_name("Copy")->text, std::string_view("Copiar"));
  EXPECT_EQ(predefined_from_name("Separator")->item, PredefinedItem::Separator);
  EXPECT_FALSE(predefined_from_name("Quit"));
}

struct AcceleratorCase {
  const char* text;
  guint key;  // 0: refused
  GdkModifierType mods;
};

TEST(MenuAccelerator, ReadsModifiersAndOneKey) {
  const auto ctrl = GDK_CONTROL_MASK, shift = GDK_SHIFT_MASK, alt = GDK_MOD1_MASK;
  const AcceleratorCase cases[] = {
      {"CmdOrCtrl+S", GDK_KEY_s, ctrl},
      {"Ctrl+Shift+Z", GDK_KEY_z, GdkModifierType(ctrl | shift)},
      {"Alt+F4", GDK_KEY_F4, alt},
      {"F24", GDK_KEY_F24, GdkModifierType{}},
      {"Ctrl++", GDK_KEY_plus, ctrl},
      {"Super+PageDown", GDK_KEY_Page_Down, GDK_SUPER_MASK},
      {"F25", 0, {}},
      {"F99999999999", 0, {}},
      {"Hyper+Q", 0, {}},
      {"Ctrl+", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    guint key = 1;
    GdkModifierType mods{};
    auto read = parse_accelerator(c.text, key, mods);
    if (c.key == 0) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), std::string("invalid accelerator `") + c.text + "`");
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(key, c.key) << c.text;
    EXPECT_EQ(mods, c.mods) << c.text;
  }
}

}  // namespace
}  // namespace kurlo::shell::builtins
