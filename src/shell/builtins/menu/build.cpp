/*
 * Builds GTK menu widgets from a tree of menu nodes and keeps them in step with it. fill walks a
 * node's children, build_item makes one widget per child and nests build_menu for submenus, and
 * one Building shared by the whole walk caps depth and total item count. Each item widget is
 * recorded in the BuiltMenu under its node's rid so refresh_item can later update it in place.
 * Activation runs through on_activate, which either performs a predefined window or editing action
 * or records a check mark and delivers a menu event with the node's id.
 */
#include "shell/builtins/menu/build.hpp"

#include "shell/builtins/menu/places.hpp"

namespace kurlo::shell::builtins {
namespace {

constexpr int kMenuIconSize = 16;

// Owned by the item's activate handler and freed by free_activate_data when GTK drops that
// handler; the weak pointers make a click on a menu that outlives the app or its node do nothing.
struct ActivateData {
  std::weak_ptr<AppInner> app;
  std::weak_ptr<MenuNode> node;
  std::string window;
};

void free_activate_data(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

// With a label the named window is used, which may be null; without one, the first window GTK
// reports as active, or null when none is, and the item then does nothing.
WindowEntry* acting_window(AppInner& app, const std::string& label) {
  if (!label.empty()) return app.find(label);
  for (auto& [l, e] : app.windows)
    if (gtk_window_is_active(GTK_WINDOW(e->window))) return e.get();
  return nullptr;
}

void run_predefined(AppInner& app, PredefinedItem item, const std::string& label) {
  WindowEntry* e = acting_window(app, label);
  if (!e) return;
  const char* editing = nullptr;
  // Editing items become a WebKit editing command on the window's web view; Minimize and Maximize
  // act on the GTK window and return, Maximize toggling.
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

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  auto app = d->app.lock();
  auto node = d->node.lock();
  if (!app || !node) return;
  // Predefined items act here and deliver no menu event.
  if (node->kind == MenuKind::Predefined) {
    run_predefined(*app, node->predefined, d->window);
    return;
  }
  // GTK has already toggled the mark when activate fires, so the node takes the widget's state.
  if (node->kind == MenuKind::Check) {
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    // The other copies of the item show the new mark too.
    refresh_node(*app, *node);
  }
  deliver(*app, kMenuEvent, Json{{"id", node->id}});
}

// How far one build has gone; a menu that changed after its checks is still shown bounded.
struct Building {
  BuiltMenu& built;
  // Depth starts at 1 for the menu being filled; items counts children across every level of one
  // build, so the cap covers the whole tree, not each menu.
  std::size_t depth = 1;
  std::uint64_t items = 0;
};

// The icon and text of an icon item.
GtkWidget* icon_item_content(GtkWidget* item, const MenuNode& node) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  if (node.icon) {
    Image& icon = *node.icon;
    // The 16-pixel copy is scaled once and kept on the Image, so every build and refresh showing
    // that icon shares it.
    if (!icon.menu_icon)
      icon.menu_icon.reset(
          gdk_pixbuf_scale_simple(icon.pixbuf.get(), kMenuIconSize, kMenuIconSize, GDK_INTERP_BILINEAR));
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(icon.menu_icon.get()));
  }
  GtkWidget* label = gtk_accel_label_new(node.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  // Tying the label to the item lets it show the accelerator later added to the item.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  return box;
}

// An item of a menu bar gives up width before its window does: a text wider than the bar would make
// the window as wide (past any screen), and each change of it lay the page out again at the new
// width, seconds of the main thread each time.
void fit_to_bar(GtkWidget* item) {
  // Only items whose parent is a menu bar are ellipsized, so this must run after the item is
  // appended.
  if (!GTK_IS_MENU_BAR(gtk_widget_get_parent(item))) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_LABEL(child)) {
    gtk_label_set_ellipsize(GTK_LABEL(child), PANGO_ELLIPSIZE_END);
  } else if (GTK_IS_CONTAINER(child)) {
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* p = parts; p; p = p->next)
      if (GTK_IS_LABEL(p->data)) gtk_label_set_ellipsize(GTK_LABEL(p->data), PANGO_ELLIPSIZE_END);
    g_list_free(parts);
  }
}

void set_checked(GtkWidget* item, bool checked) {
  // Setting the mark activates the item; that is no activation by the person at the till.
  g_signal_handlers_block_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                  reinterpret_cast<gpointer>(on_activate), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  g_signal_handlers_unblock_matched(item, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                    reinterpret_cast<gpointer>(on_activate), nullptr);
}

void fill(AppInner& app, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel,
          const std::string& window, Building& building);

GtkWidget* build_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel, const std::string& window,
                      Building& building) {
  GtkWidget* out = gtk_menu_new();
  if (accel) gtk_menu_set_accel_group(GTK_MENU(out), accel);
  fill(app, GTK_MENU_SHELL(out), menu, accel, window, building);
  gtk_widget_show_all(out);
  return out;
}

GtkWidget* build_item(AppInner& app, const std::shared_ptr<MenuNode>& node, GtkAccelGroup* accel,
                      const std::string& window, Building& building) {
  GtkWidget* item = nullptr;
  switch (node->kind) {
    case MenuKind::Menu:
      // A root menu cannot nest: no widget comes back and fill skips it, though it still counts
      // toward the item cap.
      return nullptr;
    case MenuKind::Submenu:
      item = gtk_menu_item_new_with_label(node->text.c_str());
      // At the depth limit the submenu still shows as an item but opens nothing.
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
    case MenuKind::Icon:
      item = gtk_menu_item_new();
      gtk_container_add(GTK_CONTAINER(item), icon_item_content(item, *node));
      break;
    case MenuKind::Predefined:
      // Separators return early, so they get no sensitivity, accelerator, handler or BuiltMenu
      // entry, and no refresh reaches them.
      if (node->predefined == PredefinedItem::Separator) return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_label(node->text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  // Accelerators are wired only when the node has a key and the caller gives an accelerator group.
  if (node->key && accel)
    gtk_widget_add_accelerator(item, "activate", accel, node->key, node->modifiers, GTK_ACCEL_VISIBLE);
  // Submenu items only open their submenu, so they have no handler and deliver no event.
  if (node->kind != MenuKind::Submenu)
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                          new ActivateData{app.weak_from_this(), node, window}, free_activate_data,
                          GConnectFlags{});
  // The multimap can hold several widgets for one node when the tree lists it more than once.
  building.built.add(node->rid, item);
  return item;
}

void fill(AppInner& app, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel,
          const std::string& window, Building& building) {
  for (const auto& child : menu.children) {
    // Once the cap is hit, every enclosing fill also stops at its next child, since they share the
    // counter.
    if (building.items >= kMaxMenuItems) return;
    ++building.items;
    if (GtkWidget* item = build_item(app, child, accel, window, building)) {
      gtk_menu_shell_append(shell, item);
      fit_to_bar(item);
    }
  }
}

}  // namespace

void BuiltMenu::reset(GtkWidget* top) {
  // The weak pointer on the old top is removed before it is forgotten; the destructor's
  // reset(nullptr) does the same, so GTK never writes into a freed BuiltMenu.
  if (top_) g_object_remove_weak_pointer(G_OBJECT(top_), reinterpret_cast<gpointer*>(&top_));
  items_.clear();
  top_ = top;
  if (top_) g_object_add_weak_pointer(G_OBJECT(top_), reinterpret_cast<gpointer*>(&top_));
}

GtkWidget* build_gtk_menu(AppInner& app, const MenuNode& menu, GtkAccelGroup* accel,
                          const std::string& window, BuiltMenu& built) {
  Building building{built};
  GtkWidget* out = gtk_menu_new();
  // Reset before filling so the recorded items belong to this new top; nested build_menu calls
  // never reset.
  built.reset(out);
  if (accel) gtk_menu_set_accel_group(GTK_MENU(out), accel);
  fill(app, GTK_MENU_SHELL(out), menu, accel, window, building);
  gtk_widget_show_all(out);
  return out;
}

void fill_menu_shell(AppInner& app, GtkMenuShell* shell, const MenuNode& menu, GtkAccelGroup* accel,
                     const std::string& window, BuiltMenu& built) {
  Building building{built};
  // The given shell becomes the top; children it already holds are left in place.
  built.reset(GTK_WIDGET(shell));
  fill(app, shell, menu, accel, window, building);
}

void refresh_item(GtkWidget* item, const MenuNode& node) {
  switch (node.kind) {
    case MenuKind::Menu:
      return;
    case MenuKind::Icon:
      // An icon item's content is replaced whole, and the new box must be shown since it joins an
      // already shown item.
      if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(item))) gtk_widget_destroy(old);
      gtk_container_add(GTK_CONTAINER(item), icon_item_content(item, node));
      gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(item)));
      break;
    case MenuKind::Predefined:
      if (node.predefined == PredefinedItem::Separator) return;
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), node.text.c_str());
      break;
    case MenuKind::Check:
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), node.text.c_str());
      // Goes through set_checked so the change neither fires on_activate nor delivers an event.
      set_checked(item, node.checked);
      break;
    case MenuKind::Submenu:
    case MenuKind::MenuItem:
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), node.text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node.enabled);
  // Ellipsizing is applied again because an icon item's label is new.
  fit_to_bar(item);
}

}  // namespace kurlo::shell::builtins
