/*
 * Page calls build menus out of nodes kept as page resources, attach them as a window's menu bar
 * or as the app menu, pop them up at a point, and edit single items. Nodes form trees in which one
 * item may sit in several menus, so walks keep a seen set or a memo instead of recursing over
 * page-chosen shapes. Every structural change runs check_extent over all known menus against the
 * depth and item limits, and every accepted change calls menus_changed, which rebuilds each bar
 * from scratch and then runs the registered watchers. GTK widgets hold only weak pointers back to
 * the app and the node, so activating a stale item does nothing; a Check item copies its widget
 * state into its node before the menu event is delivered. Per-app state (app menu, window menus by
 * label, watchers) lives in one MenuState.
 */
#include "shell/builtins/menu.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

namespace kurlo::shell::builtins {
namespace {

// Icon items scale their image to this many pixels square, 16 by 16, whatever its own size.
constexpr int kMenuIconSize = 16;
// Far beyond any menu a person uses; keeps what a page builds cheap to show and to walk.
constexpr std::size_t kMaxMenuDepth = 16;
// The cap on items one built menu holds across all of its levels; measure saturates its sums one
// past this value so an over-limit tree still compares as too large.
constexpr std::uint64_t kMaxMenuItems = 1024;

// Pairs the kind name a page writes with the enum value; the same table serves parsing in create
// and naming in describe and in error lists.
struct KindName {
  std::string_view name;
  MenuKind kind;
};
// Six kinds: Menu and Submenu hold children, the other four are leaves.
constexpr KindName kKinds[] = {{"Menu", MenuKind::Menu},         {"Submenu", MenuKind::Submenu},
                               {"MenuItem", MenuKind::MenuItem}, {"Check", MenuKind::Check},
                               {"Icon", MenuKind::Icon},         {"Predefined", MenuKind::Predefined}};

// A predefined item's name, its enum value and the label it starts with; create reads `text` after
// copying this, so a page's own text replaces the default.
struct PredefinedName {
  std::string_view name;
  PredefinedItem item;
  const char* text;
};
// Separator starts with an empty label and has_text refuses it anyway.
constexpr PredefinedName kPredefined[] = {{"Separator", PredefinedItem::Separator, ""},
                                          {"Undo", PredefinedItem::Undo, text::kUndo},
                                          {"Redo", PredefinedItem::Redo, text::kRedo},
                                          {"Cut", PredefinedItem::Cut, text::kCut},
                                          {"Copy", PredefinedItem::Copy, text::kCopy},
                                          {"Paste", PredefinedItem::Paste, text::kPaste},
                                          {"SelectAll", PredefinedItem::SelectAll, text::kSelectAll},
                                          {"Minimize", PredefinedItem::Minimize, text::kMinimize},
                                          {"Maximize", PredefinedItem::Maximize, text::kMaximize}};

// Linear scan of kKinds; a kind missing from the table gives the empty string.
std::string_view kind_name(MenuKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "";
}

// Only feeds the list of accepted names in an unknown_variant error.
std::vector<std::string_view> kind_names() {
  std::vector<std::string_view> out;
  for (const auto& k : kKinds) out.push_back(k.name);
  return out;
}

// Only feeds the list of accepted names in an unknown_variant error.
std::vector<std::string_view> predefined_names() {
  std::vector<std::string_view> out;
  for (const auto& p : kPredefined) out.push_back(p.name);
  return out;
}

// Only these two kinds may take `items` and be targets of append, insert, remove and popup.
bool is_container(const MenuNode& n) { return n.kind == MenuKind::Menu || n.kind == MenuKind::Submenu; }
// Everything except a root Menu and a separator carries a label that text and set_text may read
// and write.
bool has_text(const MenuNode& n) {
  return n.kind != MenuKind::Menu &&
         !(n.kind == MenuKind::Predefined && n.predefined == PredefinedItem::Separator);
}
// A root Menu and every predefined item have no enabled flag a page may read or set.
bool has_enabled(const MenuNode& n) { return n.kind != MenuKind::Menu && n.kind != MenuKind::Predefined; }

// The reply shape for one item: its resource id, its page-given or default id, and its kind name.
Json describe(const MenuNode& n) { return Json{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}}; }

// Menus may share items, so walks keep what they have seen and never recurse: a page decides how
// deep and how wide its menus are.
bool contains(const MenuNode& tree, const MenuNode& node) {
  // Depth-first from `tree`, counting `tree` itself as reached; the seen set makes an item shared
  // by several submenus visited once.
  std::vector<const MenuNode*> pending{&tree};
  std::unordered_set<const MenuNode*> seen{&tree};
  while (!pending.empty()) {
    const MenuNode* at = pending.back();
    pending.pop_back();
    // Pointer identity, so a different node with equal fields does not match.
    if (at == &node) return true;
    for (const auto& child : at->children)
      if (seen.insert(child.get()).second) pending.push_back(child.get());
  }
  return false;
}

// Levels of a tree (the menu itself is one) and the items a built menu of it holds.
struct Extent {
  // A leaf is one level deep and counts as one item, itself; a node's depth is one more than its
  // deepest child.
  std::size_t depth = 1;
  std::uint64_t items = 1;
};

// Iterative post-order over (node, next child index) pairs; a node's extent is computed only after
// all its children are in `known`, and `known` is shared across calls so a subtree reached from
// several roots is measured once.
Extent measure(const MenuNode& root, std::unordered_map<const MenuNode*, Extent>& known) {
  std::vector<std::pair<const MenuNode*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const MenuNode* node = pending.back().first;
    // A reference into the back pair; it is used only before any emplace_back in this turn and
    // re-fetched on the next one.
    std::size_t& next = pending.back().second;
    // The root, or a node already measured under an earlier root, needs no further work.
    if (next == 0 && known.contains(node)) {
      pending.pop_back();
      continue;
    }
    // Descends into the next unmeasured child; children already known are skipped without being
    // pushed.
    if (next < node->children.size()) {
      const MenuNode* child = node->children[next++].get();
      if (!known.contains(child)) pending.emplace_back(child, 0);
      continue;
    }
    // All children are known here; a shared child is added once per place it appears, as a build
    // would repeat it.
    Extent extent;
    for (const auto& child : node->children) {
      const Extent& below = known.at(child.get());
      extent.depth = std::max(extent.depth, below.depth + 1);
      // Saturating at kMaxMenuItems + 1 keeps sums bounded even when sharing makes counts double
      // per level: twenty levels each listing the next submenu twice would reach about a million,
      // but stop at 1025. A Menu with two leaf items measures depth 2 and items 3, itself
      // included.
      extent.items = std::min(extent.items + below.items, kMaxMenuItems + 1);
    }
    known.emplace(node, extent);
    pending.pop_back();
  }
  return known.at(&root);
}

// ---- accelerators ----

std::string lower(std::string_view s) {
  // Byte-wise lowering through unsigned char; only ASCII letters change in the C locale.
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns 0 for any name it does not know. A single character is lowered first, so "Q" and "q"
// give the same keyval.
guint key_from_name(std::string_view token) {
  if (token.size() == 1)
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(token[0]))));
  // Matched case-insensitively against the lowered token, so "PageUp" and "pageup" both hit.
  static const std::pair<std::string_view, guint> names[] = {{"enter", GDK_KEY_Return},
                                                             {"return", GDK_KEY_Return},
                                                             {"space", GDK_KEY_space},
                                                             {"tab", GDK_KEY_Tab},
                                                             {"backspace", GDK_KEY_BackSpace},
                                                             {"delete", GDK_KEY_Delete},
                                                             {"escape", GDK_KEY_Escape},
                                                             {"esc", GDK_KEY_Escape},
                                                             {"up", GDK_KEY_Up},
                                                             {"down", GDK_KEY_Down},
                                                             {"left", GDK_KEY_Left},
                                                             {"right", GDK_KEY_Right},
                                                             {"home", GDK_KEY_Home},
                                                             {"end", GDK_KEY_End},
                                                             {"pageup", GDK_KEY_Page_Up},
                                                             {"pagedown", GDK_KEY_Page_Down},
                                                             {"insert", GDK_KEY_Insert},
                                                             {"plus", GDK_KEY_plus},
                                                             {"minus", GDK_KEY_minus}};
  std::string l = lower(token);
  for (const auto& [name, key] : names)
    if (l == name) return key;
  // F1 to F24; longer digit runs ("F99999999999") are no key at all.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
    // The digit check above makes from_chars read one or two digits; "F0" and "F25" fall through
    // to 0.
    int n = 0;
    std::from_chars(l.data() + 1, l.data() + l.size(), n);
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  return 0;
}

// "CmdOrCtrl+Shift+Q", "Alt+F4", "F5": modifiers and one key, joined by "+".
Status parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  // Outputs are reset first so a failed parse leaves no key and no modifiers behind.
  key = 0;
  mods = GdkModifierType{};
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Splitting on "+" with `<=` always yields at least one token, and a trailing "+" gives an empty
  // last token that no key matches, so "Ctrl+" fails.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    // Trace of "Ctrl++": the first token is "Ctrl"; then a "+" is found at 5, which is the start
    // and the last byte, so the token becomes "+" and the loop ends. Without this the tokens would
    // be "Ctrl", "", "".
    if (end == start && end != std::string_view::npos && end + 1 == text.size())
      end = text.size();  // "Ctrl++"
    if (end == std::string_view::npos) end = text.size();
    tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (tokens.empty()) return fail(msg::bad_accelerator(text));
  // Every token but the last must be a modifier; repeats are harmless since masks are OR-ed.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string m = lower(tokens[i]);
    // The Cmd and CmdOrCtrl spellings all map to Control here.
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmd" ||
        m == "command") {
      mods = static_cast<GdkModifierType>(mods | GDK_CONTROL_MASK);
    } else if (m == "shift") {
      mods = static_cast<GdkModifierType>(mods | GDK_SHIFT_MASK);
    } else if (m == "alt" || m == "option") {
      // Alt and Option both become GDK's first modifier mask.
      mods = static_cast<GdkModifierType>(mods | GDK_MOD1_MASK);
    } else if (m == "super" || m == "meta") {
      mods = static_cast<GdkModifierType>(mods | GDK_SUPER_MASK);
    } else {
      return fail(msg::bad_accelerator(text));
    }
  }
  // The last token is the key; "Ctrl+Shift" fails because "shift" is not a key name.
  key = key_from_name(tokens.back());
  if (key == 0 || key == GDK_KEY_VoidSymbol) return fail(msg::bad_accelerator(text));
  return {};
}

// ---- building GTK menus ----

struct ActivateData {
  // Weak pointers let a menu widget outlive the app object or the node; on_activate then does
  // nothing.
  std::weak_ptr<AppInner> app;
  std::weak_ptr<MenuNode> node;
  // The window label the menu was built for; empty lets run_predefined fall back to the active
  // window.
  std::string window;
};

// Destroy notify of the signal connection, so each ActivateData is freed with its handler.
void free_activate_data(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

// A labelled window is looked up by label; an empty label picks the first window GTK reports
// active, and gives null when none is.
WindowEntry* acting_window(AppInner& app, const std::string& label) {
  if (!label.empty()) return app.find(label);
  for (auto& [l, e] : app.windows)
    if (gtk_window_is_active(GTK_WINDOW(e->window))) return e.get();
  return nullptr;
}

// Editing commands go to the acting window's web view; Minimize and Maximize act on the window
// itself and return early.
void run_predefined(AppInner& app, PredefinedItem item, const std::string& label) {
  WindowEntry* e = acting_window(app, label);
  if (!e) return;
  const char* editing = nullptr;
  switch (item) {
    case PredefinedItem::Undo:
      editing = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case PredefinedItem::Redo:
      editing = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case PredefinedItem::Cut:
      editing = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case PredefinedItem::Copy:
      editing = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case PredefinedItem::Paste:
      editing = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case PredefinedItem::SelectAll:
      editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case PredefinedItem::Minimize:
      gtk_window_iconify(GTK_WINDOW(e->window));
      return;
    case PredefinedItem::Maximize:
      // Maximize toggles: a maximized window is restored.
      if (gtk_window_is_maximized(GTK_WINDOW(e->window))) {
        gtk_window_unmaximize(GTK_WINDOW(e->window));
      } else {
        gtk_window_maximize(GTK_WINDOW(e->window));
      }
      return;
    case PredefinedItem::Separator:
      return;
  }
  if (editing) webkit_web_view_execute_editing_command(e->view, editing);
}

// The handler for every item but a submenu.
void on_activate(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  auto app = d->app.lock();
  auto node = d->node.lock();
  if (!app || !node) return;
  if (node->kind == MenuKind::Predefined) {
    run_predefined(*app, node->predefined, d->window);
    return;
  }
  if (node->kind == MenuKind::Check)
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  // The event carries only the item's id, not its rid.
  deliver(*app, kMenuEvent, Json{{"id", node->id}});
}

// How far one build has gone; a menu that changed after its checks is still shown bounded.
struct Building {
  // depth starts at 1 for the menu being built; items counts every child placed anywhere in this
  // one build.
  std::size_t depth = 1;
  std::uint64_t items = 0;
};

// build_menu and build_item call each other for submenus; the recursion is bounded by
// kMaxMenuDepth.
GtkWidget* build_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel, const std::string& window,
                      Building& building);

// Returns null for a root Menu, which may not nest; fill then appends nothing for it.
GtkWidget* build_item(AppInner& app, const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accel,
                      const std::string& window, Building& building) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::Menu:
      return nullptr;
    case MenuKind::Submenu:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      // At the limit a Submenu still shows its label but gets no child menu, so a tree that grew
      // after its check still builds at most 16 levels.
      if (building.depth < kMaxMenuDepth) {
        ++building.depth;
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(app, *node, accel, window, building));
        --building.depth;
      }
      break;
    case MenuKind::MenuItem:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_label(node->text.c_str());
      // Set before the handler is connected: setting it activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    // A box of the scaled icon (when set) and an accel label, so the accelerator text is shown
    // next to the label as plain items do.
    case MenuKind::Icon: {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon) {
        GPtr<GdkPixbuf> small(gdk_pixbuf_scale_simple(node->icon->pixbuf.get(), kMenuIconSize, kMenuIconSize,
                                                      GDK_INTERP_BILINEAR));
        gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small.get()));
      }
      GtkWidget* label = gtk_accel_label_new(node->text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
      // Ties the label to the item so it shows the accelerator added to the item below.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    case MenuKind::Predefined:
      // Separators take no sensitivity, accelerator or handler.
      if (node->predefined == PredefinedItem::Separator) return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  // Only built with an accel group; popup passes none, so popup menus show and bind no
  // accelerators.
  if (node->key && accel)
    gtk_widget_add_accelerator(item, "activate", accel, node->key, node->modifiers, GTK_ACCEL_VISIBLE);
  // Submenu items only open their child menu and deliver nothing.
  if (node->kind != MenuKind::Submenu)
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                          new ActivateData{app.weak_from_this(), node, window}, free_activate_data,
                          GConnectFlags{});
  return item;
}

// Stops as soon as the build-wide count reaches kMaxMenuItems; the count rises before the item is
// built, so a submenu's children are counted after their parent.
void fill(AppInner& app, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel,
          const std::string& window, Building& building) {
  for (const auto& child : menu.children) {
    if (building.items >= kMaxMenuItems) return;
    ++building.items;
    if (GtkWidget* item = build_item(app, child, accel, window, building)) gtk_menu_shell_append(shell, item);
  }
}

// A fresh GtkMenu sharing the bar's accel group, so accelerators deep in submenus act on the
// window.
GtkWidget* build_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel, const std::string& window,
                      Building& building) {
  GtkWidget* out = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(out), accel);
  fill(app, GTK_MENU_SHELL(out), menu, accel, window, building);
  gtk_widget_show_all(out);
  return out;
}

// ---- where menus show ----

struct WindowMenu {
  // The root Menu shown on this window.
  std::shared_ptr<MenuNode> menu;
  // True when the app menu put it there; set_as_app_menu replaces only such menus and keeps ones
  // set for the window itself.
  bool from_app = false;
  GtkWidget* window = nullptr;  // to tell a window from a later one of the same label
  // Nulled by GObject when the bar is destroyed, for example with its window.
  GtkWidget* bar = nullptr;     // weak
  // One reference held here; it is also attached to the window until clear_bar detaches it.
  GtkAccelGroup* accel = nullptr;
};

// Per-app menu state; windows are keyed by label and watchers by owner id, and each watcher runs
// after every change.
struct MenuState {
  std::shared_ptr<MenuNode> app_menu;
  std::map<std::string, WindowMenu> windows;
  std::map<std::uint32_t, std::function<void()>> watchers;
};

// Undoes show_bar: the weak pointer is removed before destroying so GObject keeps no registration
// on a freed slot, then the accel group is detached and its reference dropped. Needs wm.window to
// be the live window.
void clear_bar(WindowMenu& wm) {
  if (wm.bar) {
    g_object_remove_weak_pointer(G_OBJECT(wm.bar), reinterpret_cast<gpointer*>(&wm.bar));
    gtk_widget_destroy(wm.bar);
    wm.bar = nullptr;
  }
  if (wm.accel) {
    gtk_window_remove_accel_group(GTK_WINDOW(wm.window), wm.accel);
    g_object_unref(wm.accel);
    wm.accel = nullptr;
  }
}

// The web view sits directly in its window until a menu bar comes; then both go into a box.
GtkBox* menu_box(WindowEntry& e) {
  // The child is either the web view or the box made by an earlier call.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(e.window));
  if (child != GTK_WIDGET(e.view)) return GTK_BOX(child);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The extra reference keeps the view alive while no container holds it.
  g_object_ref(e.view);
  gtk_container_remove(GTK_CONTAINER(e.window), GTK_WIDGET(e.view));
  // Packed at the end so a bar packed at the start lands above it.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(e.view), TRUE, TRUE, 0);
  g_object_unref(e.view);
  gtk_container_add(GTK_CONTAINER(e.window), box);
  gtk_widget_show(box);
  return GTK_BOX(box);
}

// Always rebuilds: the old bar and accel group go first, and a new Building starts counting limits
// for this bar alone.
void show_bar(AppInner& app, WindowEntry& e, WindowMenu& wm) {
  clear_bar(wm);
  wm.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(e.window), wm.accel);
  GtkWidget* bar = gtk_menu_bar_new();
  Building building;
  fill(app, GTK_MENU_SHELL(bar), *wm.menu, wm.accel, e.label, building);
  GtkBox* box = menu_box(e);
  gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
  // Moves the bar in front of anything else packed at the start.
  gtk_box_reorder_child(box, bar, 0);
  gtk_widget_show_all(bar);
  wm.bar = bar;
  g_object_add_weak_pointer(G_OBJECT(bar), reinterpret_cast<gpointer*>(&wm.bar));
}

// One MenuState per app, created on first use by builtin_state.
MenuState& menu_state(AppInner& app) { return builtin_state<MenuState>(app); }

// Rebuilds every place that shows a menu; windows that closed are forgotten.
void menus_changed(AppInner& app) {
  // A window whose label is gone or now names another GtkWindow is dropped without touching
  // widgets it once owned, only releasing the accel reference and the weak pointer.
  auto& state = menu_state(app);
  for (auto it = state.windows.begin(); it != state.windows.end();) {
    WindowEntry* e = app.find(it->first);
    if (!e || e->window != it->second.window) {
      if (it->second.accel) g_object_unref(it->second.accel);
      if (it->second.bar)
        g_object_remove_weak_pointer(G_OBJECT(it->second.bar), reinterpret_cast<gpointer*>(&it->second.bar));
      it = state.windows.erase(it);
      continue;
    }
    show_bar(app, *e, it->second);
    ++it;
  }
  // Copies: a watcher may change the list.
  auto watchers = state.watchers;
  // Runs after the bars, so watchers see every window menu already rebuilt.
  for (auto& [owner, rebuild] : watchers) rebuild();
}

// Puts `menu` on the window; answers the menu it had.
Json set_window_menu(AppInner& app, WindowEntry& e, std::shared_ptr<MenuNode> menu, bool from_app) {
  // operator[] makes an empty entry for a window seen the first time.
  auto& state = menu_state(app);
  auto& wm = state.windows[e.label];
  // Same label, new window: the earlier window's accel reference and weak pointer are released and
  // the entry starts empty, so `previous` becomes null.
  if (wm.window && wm.window != e.window) {
    if (wm.accel) g_object_unref(wm.accel);
    if (wm.bar) g_object_remove_weak_pointer(G_OBJECT(wm.bar), reinterpret_cast<gpointer*>(&wm.bar));
    wm = WindowMenu{};
  }
  // Described before the swap; null when the window had no menu.
  Json previous = wm.menu ? describe(*wm.menu) : Json(nullptr);
  wm.menu = std::move(menu);
  wm.from_app = from_app;
  wm.window = e.window;
  show_bar(app, e, wm);
  return previous;
}

// ---- reading arguments ----

Result<std::shared_ptr<MenuNode>> node_arg(AppInner& app, const Call& call, std::string_view key) {
  // Any kind of node is accepted; callers check the kind.
  auto rid = arg<std::uint32_t>(call, key);
  if (!rid) return fail(rid.error());
  return resource_as<MenuNode>(app, call, *rid, "a menu item");
}

// Only a Menu or Submenu passes, since only they hold children.
Result<std::shared_ptr<MenuNode>> container_arg(AppInner& app, const Call& call) {
  auto node = node_arg(app, call, "rid");
  if (!node) return fail(node.error());
  if (!is_container(**node)) return fail(msg::not_a_container((*node)->rid));
  return node;
}

// create and item_from call each other for nested `items` options.
Result<std::shared_ptr<MenuNode>> create(AppInner& app, const Call& call, const Json& options,
                                         std::string_view key);

// An item given as a resource id, or as the options of a new item.
Result<std::shared_ptr<MenuNode>> item_from(AppInner& app, const Call& call, const Json& value,
                                            std::string_view key) {
  // An object creates and registers a new node; anything else must read as the rid of an existing
  // menu item.
  if (value.is_object()) return create(app, call, value, key);
  std::uint32_t rid = 0;
  if (auto read = read_value(value, rid); !read)
    return fail(
        msg::invalid_args(key, call.command, reason::invalid_type(value, "a menu item id or options")));
  return resource_as<MenuNode>(app, call, rid, "a menu item");
}

// Absent or null leaves `out` as it was, which is how create keeps its defaults; a type mismatch
// is reported under `key`.
template <class T>
Status read_option(const Call& call, const Json& options, std::string_view name, std::string_view key,
                   T& out) {
  auto it = options.find(std::string(name));
  if (it == options.end() || it->is_null()) return {};
  if (auto read = read_value(*it, out); !read)
    return fail(msg::invalid_args(key, call.command, read.error()));
  return {};
}

// Kind is read first: it decides whether `item` is read and whether `items` is allowed. A
// predefined label is set before `text`, so an explicit text overrides it.
Result<std::shared_ptr<MenuNode>> create(AppInner& app, const Call& call, const Json& options,
                                         std::string_view key) {
  if (!options.is_object())
    return fail(msg::invalid_args(key, call.command, reason::invalid_type(options, "menu item options")));
  auto node = std::make_shared<MenuNode>();
  // A node without a kind option is a plain item.
  std::string kind = "MenuItem";
  if (auto r = read_option(call, options, "kind", key, kind); !r) return fail(r.error());
  auto found =
      std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return k.name == kind; });
  if (found == std::end(kKinds))
    return fail(msg::invalid_args(key, call.command, reason::unknown_variant(kind, kind_names())));
  node->kind = found->kind;
  if (node->kind == MenuKind::Predefined) {
    std::string item;
    if (auto r = read_option(call, options, "item", key, item); !r) return fail(r.error());
    auto p = std::find_if(std::begin(kPredefined), std::end(kPredefined),
                          [&](const auto& x) { return x.name == item; });
    if (p == std::end(kPredefined))
      return fail(msg::invalid_args(key, call.command, reason::unknown_variant(item, predefined_names())));
    node->predefined = p->item;
    node->text = p->text;
  }
  if (auto r = read_option(call, options, "id", key, node->id); !r) return fail(r.error());
  if (auto r = read_option(call, options, "text", key, node->text); !r) return fail(r.error());
  if (auto r = read_option(call, options, "enabled", key, node->enabled); !r) return fail(r.error());
  if (auto r = read_option(call, options, "checked", key, node->checked); !r) return fail(r.error());
  if (auto r = read_option(call, options, "accelerator", key, node->accelerator); !r) return fail(r.error());
  // Parsed at creation, so an invalid accelerator fails the whole item rather than being stored.
  if (!node->accelerator.empty())
    if (auto r = parse_accelerator(node->accelerator, node->key, node->modifiers); !r)
      return fail(msg::invalid_args(key, call.command, r.error()));
  // Optional; when given it must be the rid of an Image resource.
  std::optional<std::uint32_t> icon;
  if (auto r = read_option(call, options, "icon", key, icon); !r) return fail(r.error());
  if (icon) {
    auto image = resource_as<Image>(app, call, *icon, "an image");
    if (!image) return fail(image.error());
    node->icon = *image;
  }
  // The new node is not yet a resource, so no child can reach it and no cycle check is needed
  // here.
  if (auto items = options.find("items"); items != options.end() && !items->is_null()) {
    if (!is_container(*node))
      return fail(msg::invalid_args(key, call.command, "only a menu or submenu has items"));
    if (!items->is_array())
      return fail(msg::invalid_args(key, call.command, reason::invalid_type(*items, "a sequence")));
    for (const auto& value : *items) {
      auto child = item_from(app, call, value, key);
      if (!child) return fail(child.error());
      // A root Menu can never be a child; only Submenus nest.
      if ((*child)->kind == MenuKind::Menu) return fail(msg::submenu_required((*child)->rid));
      node->children.push_back(*child);
    }
  }
  // The byte count set_text and set_accelerator later adjust through resize_resource.
  node->bytes = node->id.size() + node->text.size() + node->accelerator.size();
  // Registering assigns the rid used just below.
  auto rid = resources(app, call).add(node);
  if (!rid) return fail(rid.error());
  // An empty id becomes the rid as text: rid 7 gives id "7".
  if (node->id.empty()) node->id = std::to_string(node->rid);
  return node;
}

// Every menu a page can change or that shows somewhere stays within the limits after a change to
// `changed`.
Status check_extent(AppInner& app, const MenuNode& changed) {
  // One memo for every root, so each node is measured once per check however many menus share it.
  std::unordered_map<const MenuNode*, Extent> known;
  auto check = [&](const MenuNode& root) -> Status {
    const Extent extent = measure(root, known);
    if (extent.depth > kMaxMenuDepth) return fail(msg::menu_too_deep(changed.rid, kMaxMenuDepth));
    if (extent.items > kMaxMenuItems) return fail(msg::menu_too_large(changed.rid, kMaxMenuItems));
    return {};
  };
  // Every menu node of every page is checked as a root, items and submenus included, so a change
  // that breaks the limits of any menu that contains `changed` is caught; errors still name
  // `changed`.
  for (const Resources* page : all_page_resources(app))
    for (const auto& [rid, resource] : page->all())
      if (const auto* node = dynamic_cast<const MenuNode*>(resource.get()))
        if (auto r = check(*node); !r) return r;
  const auto& state = menu_state(app);
  // The app menu and window menus are checked too, since they may no longer be page resources.
  if (state.app_menu)
    if (auto r = check(*state.app_menu); !r) return r;
  for (const auto& [label, wm] : state.windows)
    if (wm.menu)
      if (auto r = check(*wm.menu); !r) return r;
  return {};
}

// The `items` argument: one item or a list, each an id or new item options.
Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(AppInner& app, const Call& call,
                                                         const MenuNode& parent) {
  // `items` may be one item or a list; each is a rid or new item options, as in create.
  auto payload = object_payload(call, "items");
  if (!payload) return fail(payload.error());
  auto it = (*payload)->find("items");
  if (it == (*payload)->end())
    return fail(msg::invalid_args("items", call.command, msg::missing_key(call.command, "items")));
  std::vector<std::shared_ptr<MenuNode>> out;
  auto take = [&](const Json& value) -> Status {
    auto item = item_from(app, call, value, "items");
    if (!item) return fail(item.error());
    if ((*item)->kind == MenuKind::Menu) return fail(msg::submenu_required((*item)->rid));
    // Refused when `parent` is reachable from the item: putting submenu A into B, where B already
    // sits inside A, would close a loop.
    if (contains(**item, parent)) return fail(msg::menu_cycle((*item)->rid, parent.rid));
    out.push_back(*item);
    return {};
  };
  if (it->is_array()) {
    for (const auto& value : *it)
      if (auto r = take(value); !r) return fail(r.error());
  } else if (auto r = take(*it); !r) {
    return fail(r.error());
  }
  return out;
}

enum class Where { End, Start, Position };

// The position is 0 for prepend, the current size for append, or a page value from 0 up to the
// size for insert; 3 children allow 0 to 3.
Result<Json> insert_items(AppInner& app, Call& call, Where where) {
  auto menu = container_arg(app, call);
  if (!menu) return fail(menu.error());
  std::size_t position = where == Where::Start ? 0 : (*menu)->children.size();
  if (where == Where::Position) {
    auto p = arg<std::uint32_t>(call, "position");
    if (!p) return fail(p.error());
    position = *p;
    if (position > (*menu)->children.size())
      return fail(msg::position_out_of_range(position, (*menu)->children.size()));
  }
  auto items = items_arg(app, call, **menu);
  if (!items) return fail(items.error());
  auto& children = (*menu)->children;
  const auto at = children.begin() + static_cast<std::ptrdiff_t>(position);
  // Inserted before checking so check_extent measures the menus as they would be.
  children.insert(at, items->begin(), items->end());
  if (auto r = check_extent(app, **menu); !r) {
    // On a failed check the same range is erased again, leaving the children as they were before
    // the call.
    const auto from = children.begin() + static_cast<std::ptrdiff_t>(position);
    children.erase(from, from + static_cast<std::ptrdiff_t>(items->size()));
    return fail(r.error());
  }
  // Only a change that passed the limits rebuilds bars and runs watchers.
  menus_changed(app);
  return Json(nullptr);
}

using NodeQuery = std::function<Result<Json>(AppInner&, Call&, MenuNode&)>;

// Wraps a query so it receives the node named by `rid`, whatever its kind.
Body on_node(NodeQuery query) {
  return [query](AppInner& app, Call& call) -> Result<Json> {
    auto node = node_arg(app, call, "rid");
    if (!node) return fail(node.error());
    return query(app, call, **node);
  };
}

// Built through create like page options, so every node becomes a resource; it measures depth 3
// and 12 items (Edit 8, Window 3, the root 1), well inside the limits.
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
  // Errors in these fixed options would be reported under the key "default".
  auto menu = create(app, call, options, "default");
  if (!menu) return fail(menu.error());
  return Json{{"rid", (*menu)->rid}, {"id", (*menu)->id}};
}

// Needs a realized window; without a GdkWindow nothing can be placed and the call fails.
Result<Json> popup(AppInner& app, Call& call) {
  auto menu = container_arg(app, call);
  if (!menu) return fail(menu.error());
  auto entry = target_window(app, call);
  if (!entry) return fail(entry.error());
  WindowEntry& e = **entry;
  GdkWindow* gdk_window = gtk_widget_get_window(e.window);
  if (!gdk_window) return fail(std::string(msg::kMenuNotShown));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(e.window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;

  // `at` is in the page's CSS pixels from the web view's corner; by default the menu opens at the
  // pointer.
  GdkRectangle rect{0, 0, 1, 1};
  // `at` is optional; null counts as absent.
  auto payload = object_payload(call, "at");
  if (!payload) return fail(payload.error());
  if (auto at = (*payload)->find("at"); at != (*payload)->end() && !at->is_null()) {
    auto x = at->is_object() && at->contains("x") ? Json((*at)["x"]) : Json(nullptr);
    auto y = at->is_object() && at->contains("y") ? Json((*at)["y"]) : Json(nullptr);
    double px = 0, py = 0;
    // Anything but an object with numeric x and y is refused; fractions are cut toward zero, so
    // 10.7 becomes 10.
    if (!at->is_object() || !read_value(x, px) || !read_value(y, py))
      return fail(msg::invalid_args("at", call.command, reason::invalid_type(*at, "a position {x, y}")));
    int wx = 0, wy = 0;
    // From the web view's corner to the window's, so a menu bar above the view shifts y by its
    // height.
    gtk_widget_translate_coordinates(GTK_WIDGET(e.view), e.window, static_cast<int>(px), static_cast<int>(py),
                                     &wx, &wy);
    rect.x = wx;
    rect.y = wy;
  } else if (pointer) {
    // The pointer position relative to the window; without a pointer device the rect stays at 0,0.
    gdk_window_get_device_position(gdk_window, pointer, &rect.x, &rect.y, nullptr);
  }

  // No accel group: popup items show no accelerator and bind none.
  GtkWidget* gtk_menu = build_gtk_menu(app, **menu, nullptr, e.label);
  // Attaching ties the menu's screen and lifetime to the window.
  gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), e.window, nullptr);
  g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // Destroyed after the activated item's handler has run.
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT_IDLE,
                         +[](gpointer w) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         shell, nullptr);
                   }),
                   nullptr);
  gtk_widget_show_all(gtk_menu);
  // A page call is not an input event; the menu still needs one to take the pointer.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event owns a reference to the window, which gdk_event_free releases.
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
  trigger->button.time = GDK_CURRENT_TIME;
  // Button 3 is the secondary button, as a context-menu click would be.
  trigger->button.button = 3;
  if (pointer) gdk_event_set_device(trigger, pointer);
  // The menu's top-left corner is placed at the 1x1 rect.
  gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // A menu GTK could not show is destroyed here, since no deactivate will come to do it.
  if (!gtk_widget_get_visible(gtk_menu)) {
    gtk_widget_destroy(gtk_menu);
    return fail(std::string(msg::kMenuNotShown));
  }
  return Json(nullptr);
}

}  // namespace

// Each call starts its own Building, so the limits count from zero for each menu built.
GtkWidget* build_gtk_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel,
                          const std::string& window) {
  Building building;
  return build_menu(app, menu, accel, window, building);
}

// Only a root Menu may become an app or window menu.
Result<std::shared_ptr<MenuNode>> menu_arg(AppInner& app, const Call& call, std::string_view key) {
  auto rid = arg<std::uint32_t>(call, key);
  if (!rid) return fail(rid.error());
  auto node = resource_as<MenuNode>(app, call, *rid, "a menu");
  if (!node) return fail(node.error());
  if ((*node)->kind != MenuKind::Menu) return fail(msg::root_menu_required(*rid));
  return node;
}

// One callback per owner; registering again replaces it. Each runs after every accepted change.
void watch_menus(AppInner& app, std::uint32_t owner, std::function<void()> rebuild) {
  menu_state(app).watchers[owner] = std::move(rebuild);
}

void unwatch_menus(AppInner& app, std::uint32_t owner) { menu_state(app).watchers.erase(owner); }

void add_menu(Table& table) {
  add_group(
      table, "menu",
      {
          {"new",
           [](AppInner& app, Call& call) -> Result<Json> {
             // Unlike nested options, a top-level new item must name its kind.
             auto payload = object_payload(call, "kind");
             if (!payload) return fail(payload.error());
             if (!(*payload)->contains("kind"))
               return fail(msg::invalid_args("kind", call.command, msg::missing_key(call.command, "kind")));
             auto node = create(app, call, **payload, "options");
             if (!node) return fail(node.error());
             // On a failed check only the top node is removed from the resources again.
             if (auto r = check_extent(app, **node); !r) {
               resources(app, call).remove((*node)->rid);
               return fail(r.error());
             }
             return Json{{"rid", (*node)->rid}, {"id", (*node)->id}};
           }},
          {"create_default", create_default},
          {"append", [](AppInner& app, Call& call) { return insert_items(app, call, Where::End); }},
          {"prepend", [](AppInner& app, Call& call) { return insert_items(app, call, Where::Start); }},
          {"insert", [](AppInner& app, Call& call) { return insert_items(app, call, Where::Position); }},
          {"remove",
           [](AppInner& app, Call& call) -> Result<Json> {
             // Matched by pointer; when an item is listed twice only the first is removed, and the
             // node stays a resource.
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             auto item = node_arg(app, call, "item");
             if (!item) return fail(item.error());
             auto& children = (*menu)->children;
             auto it = std::find(children.begin(), children.end(), *item);
             if (it == children.end()) return fail(msg::not_in_menu((*item)->rid, (*menu)->rid));
             children.erase(it);
             menus_changed(app);
             return Json(nullptr);
           }},
          {"remove_at",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             auto position = arg<std::uint32_t>(call, "position");
             if (!position) return fail(position.error());
             auto& children = (*menu)->children;
             // An index past the end answers null rather than failing.
             if (*position >= children.size()) return Json(nullptr);
             auto removed = children[*position];
             children.erase(children.begin() + *position);
             menus_changed(app);
             return describe(*removed);
           }},
          {"items",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             Json out = Json::array();
             for (const auto& child : (*menu)->children) out.push_back(describe(*child));
             return out;
           }},
          {"get",
           [](AppInner& app, Call& call) -> Result<Json> {
             // Only direct children are searched, and the first matching id wins.
             auto menu = container_arg(app, call);
             if (!menu) return fail(menu.error());
             auto id = arg<std::string>(call, "id");
             if (!id) return fail(id.error());
             for (const auto& child : (*menu)->children)
               if (child->id == *id) return describe(*child);
             return Json(nullptr);
           }},
          {"popup", popup},
          {"set_as_app_menu",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = menu_arg(app, call, "rid");
             if (!menu) return fail(menu.error());
             auto& state = menu_state(app);
             Json previous = state.app_menu ? describe(*state.app_menu) : Json(nullptr);
             state.app_menu = *menu;
             // Windows with a menu of their own keep it.
             for (auto& [label, entry] : app.windows) {
               auto it = state.windows.find(label);
               if (it == state.windows.end() || it->second.from_app || it->second.window != entry->window)
                 set_window_menu(app, *entry, *menu, true);
             }
             return previous;
           }},
          {"set_as_window_menu",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto menu = menu_arg(app, call, "rid");
             if (!menu) return fail(menu.error());
             auto entry = target_window(app, call);
             if (!entry) return fail(entry.error());
             // Marked not from the app, so a later set_as_app_menu leaves it in place.
             return set_window_menu(app, **entry, *menu, false);
           }},
          // Help and window-list menus are roles of another desktop's global menu bar; here the
          // submenu is checked and nothing else changes.
          {"set_as_help_menu", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             if (n.kind != MenuKind::Submenu) return fail(msg::submenu_required(n.rid));
             return Json(nullptr);
           })},
          {"set_as_window_list_menu", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             if (n.kind != MenuKind::Submenu) return fail(msg::submenu_required(n.rid));
             return Json(nullptr);
           })},
          {"text", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             // A root Menu and separators have no label.
             if (!has_text(n)) return fail(msg::no_text(n.rid));
             return Json(n.text);
           })},
          {"set_text", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             auto text = arg<std::string>(call, "text");
             if (!text) return fail(text.error());
             if (!has_text(n)) return fail(msg::no_text(n.rid));
             // The byte count is changed first; if the resource budget refuses it, the text stays
             // as it was. Bytes 20 with a 5-byte text and a 12-byte new one become 27.
             if (auto r = resize_resource(n, n.bytes - n.text.size() + text->size()); !r)
               return fail(r.error());
             n.text = *text;
             menus_changed(app);
             return Json(nullptr);
           })},
          {"is_enabled", on_node([](AppInner&, Call&, MenuNode& n) -> Result<Json> {
             // A root Menu and predefined items have no enabled flag.
             if (!has_enabled(n)) return fail(msg::no_enabled(n.rid));
             return Json(n.enabled);
           })},
          {"set_enabled", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             auto enabled = arg<bool>(call, "enabled");
             if (!enabled) return fail(enabled.error());
             if (!has_enabled(n)) return fail(msg::no_enabled(n.rid));
             n.enabled = *enabled;
             menus_changed(app);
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
             menus_changed(app);
             return Json(nullptr);
           })},
          {"set_accelerator", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             // Absent, null or empty clears: key 0 makes build_item skip the accelerator.
             auto text = opt_arg<std::string>(call, "accelerator");
             if (!text) return fail(text.error());
             // Together this refuses only a root Menu; predefined items, separators included, may
             // take an accelerator.
             if (!has_enabled(n) && n.kind != MenuKind::Predefined) return fail(msg::no_text(n.rid));
             guint key = 0;
             GdkModifierType mods{};
             // Parsed before any change, so a bad accelerator leaves the node untouched.
             if (*text && !(*text)->empty())
               if (auto r = parse_accelerator(**text, key, mods); !r)
                 return fail(msg::invalid_args("accelerator", call.command, r.error()));
             const std::string accelerator = text->value_or("");
             if (auto r = resize_resource(n, n.bytes - n.accelerator.size() + accelerator.size()); !r)
               return fail(r.error());
             n.accelerator = accelerator;
             n.key = key;
             n.modifiers = mods;
             menus_changed(app);
             return Json(nullptr);
           })},
          {"set_icon", on_node([](AppInner& app, Call& call, MenuNode& n) -> Result<Json> {
             // Only Icon items; an absent or null icon clears the image.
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
             menus_changed(app);
             return Json(nullptr);
           })},
      });
}

}  // namespace kurlo::shell::builtins
