// The menu group: menus built by the tenant's page, changed item by item, shown as the window's menu
// bar, and activated from the keyboard, which reaches the page as a menu event.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "builtin_page.hpp"
#include "support/process.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

CallRow menu_call(std::string command, Json args, Json expected) {
  return {"builtin:menu|" + command, std::move(args), std::move(expected)};
}

Json item(int rid, const char* id, const char* kind) {
  return Json{{"rid", rid}, {"id", id}, {"kind", kind}};
}

const std::string kShownLimit =
    "shown menu item limit reached: this page may show at most 4096 menu items in all its menu bars, tray "
    "icons and pop-ups";

// The menu bar of the page's window, found as a person's eye would: in the window's widgets.
GtkWidget* window_menu_bar() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !GTK_IS_BOX(child)) continue;
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* p = parts; p && !found; p = p->next)
      if (GTK_IS_MENU_BAR(p->data)) found = GTK_WIDGET(p->data);
    g_list_free(parts);
  }
  g_list_free(windows);
  return found;
}

GtkWidget* first_child(GtkWidget* shell) {
  if (!shell) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  return first;
}

// The submenu of the bar's first item and the text of that submenu's first item.
struct OpenMenu {
  bool mapped = false;
  std::string first_text;
};

OpenMenu first_submenu() {
  OpenMenu out;
  GtkWidget* top = first_child(window_menu_bar());
  GtkWidget* submenu = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)) : nullptr;
  if (!submenu) return out;
  out.mapped = gtk_widget_get_mapped(submenu);
  if (GtkWidget* first = first_child(submenu)) out.first_text = gtk_menu_item_get_label(GTK_MENU_ITEM(first));
  return out;
}

TEST(BuiltinMenu, BuildsChangesAndShowsMenusAndReportsActivations) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Children are created before their parent, so ids run from the leaves up.
  const Json main_menu = Json::parse(R"({"kind":"Menu","id":"main-menu","items":[
    {"kind":"Submenu","id":"file","text":"Archivo","items":[
      {"id":"save","text":"Guardar","accelerator":"CmdOrCtrl+S"},
      {"kind":"Predefined","item":"Separator"},
      {"kind":"Check","id":"dark","text":"Oscuro","checked":true}]}]})");
  const std::vector<CallRow> rows = {
      menu_call("new", main_menu, ok({{"rid", 5}, {"id", "main-menu"}})),
      menu_call("items", {{"rid", 5}}, ok({item(4, "file", "Submenu")})),
      menu_call("items", {{"rid", 4}},
                ok({item(1, "save", "MenuItem"), item(2, "2", "Predefined"), item(3, "dark", "Check")})),
      menu_call("get", {{"rid", 4}, {"id", "dark"}}, ok(item(3, "dark", "Check"))),
      menu_call("get", {{"rid", 4}, {"id", "nope"}}, ok(nullptr)),
      menu_call("items", {{"rid", 1}}, err("resource id 1 is not a menu or submenu")),
      menu_call("text", {{"rid", 1}}, ok("Guardar")),
      menu_call("set_text", {{"rid", 1}, {"text", "Guardar ticket"}}, ok(nullptr)),
      menu_call("text", {{"rid", 1}}, ok("Guardar ticket")),
      menu_call("text", {{"rid", 2}}, err("menu item 2 has no text")),
      menu_call("text", {{"rid", 5}}, err("menu item 5 has no text")),
      menu_call("is_enabled", {{"rid", 1}}, ok(true)),
      menu_call("set_enabled", {{"rid", 1}, {"enabled", false}}, ok(nullptr)),
      menu_call("is_enabled", {{"rid", 1}}, ok(false)),
      menu_call(
          "set_enabled", {{"rid", 1}, {"enabled", "no"}},
          err("invalid args `enabled` for command `builtin:menu|set_enabled`: invalid type: string \"no\", "
              "expected a boolean")),
      menu_call("is_checked", {{"rid", 3}}, ok(true)),
      menu_call("set_checked", {{"rid", 3}, {"checked", false}}, ok(nullptr)),
      menu_call("is_checked", {{"rid", 3}}, ok(false)),
      menu_call("is_checked", {{"rid", 1}}, err("menu item 1 is not a check item")),
      menu_call("set_accelerator", {{"rid", 1}, {"accelerator", "Ctrl+Shift+P"}}, ok(nullptr)),
      menu_call(
          "set_accelerator", {{"rid", 1}, {"accelerator", "Hyper+Q"}},
          err("invalid args `accelerator` for command `builtin:menu|set_accelerator`: invalid accelerator "
              "`Hyper+Q`")),
      // Function keys end at F24; a number past any integer is no key either.
      menu_call("set_accelerator", {{"rid", 1}, {"accelerator", "Shift+F24"}}, ok(nullptr)),
      menu_call(
          "set_accelerator", {{"rid", 1}, {"accelerator", "F99999999999"}},
          err("invalid args `accelerator` for command `builtin:menu|set_accelerator`: invalid accelerator "
              "`F99999999999`")),
      menu_call("set_accelerator", {{"rid", 1}, {"accelerator", "F25"}},
                err("invalid args `accelerator` for command `builtin:menu|set_accelerator`: invalid "
                    "accelerator `F25`")),
      menu_call("new", {{"kind", "MenuItem"}, {"text", "x"}, {"accelerator", "F99999999999"}},
                err("invalid args `options` for command `builtin:menu|new`: invalid accelerator "
                    "`F99999999999`")),
      menu_call("set_accelerator", {{"rid", 1}, {"accelerator", nullptr}}, ok(nullptr)),
      menu_call("new", {{"kind", "Icon"}, {"text", "Logo"}, {"icon", 99}}, err("resource id 99 not found")),
      {"builtin:image|new",
       {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}},
       ok({{"rid", 6}, {"width", 1}, {"height", 1}})},
      menu_call("new", {{"kind", "Icon"}, {"id", "logo"}, {"text", "Logo"}, {"icon", 6}},
                ok({{"rid", 7}, {"id", "logo"}})),
      menu_call("set_icon", {{"rid", 7}, {"icon", nullptr}}, ok(nullptr)),
      menu_call("set_icon", {{"rid", 7}, {"icon", 6}}, ok(nullptr)),
      menu_call("set_icon", {{"rid", 1}, {"icon", 6}}, err("menu item 1 is not an icon item")),
      menu_call("append", {{"rid", 4}, {"items", {7}}}, ok(nullptr)),
      menu_call("prepend", {{"rid", 4}, {"items", {{"id", "new"}, {"text", "Nuevo"}}}}, ok(nullptr)),
      menu_call("items", {{"rid", 4}},
                ok({item(8, "new", "MenuItem"), item(1, "save", "MenuItem"), item(2, "2", "Predefined"),
                    item(3, "dark", "Check"), item(7, "logo", "Icon")})),
      menu_call("insert", {{"rid", 4}, {"items", {8}}, {"position", 99}},
                err("position 99 is out of range for a menu of 5 items")),
      menu_call("insert", {{"rid", 4}, {"items", {8}}},
                err("invalid args `position` for command `builtin:menu|insert`: "
                    "command builtin:menu|insert missing required key position")),
      menu_call("remove", {{"rid", 4}, {"item", 8}}, ok(nullptr)),
      menu_call("remove", {{"rid", 4}, {"item", 8}}, err("menu item 8 is not in menu 4")),
      menu_call("insert", {{"rid", 4}, {"items", 8}, {"position", 4}}, ok(nullptr)),
      menu_call("remove_at", {{"rid", 4}, {"position", 0}}, ok(item(1, "save", "MenuItem"))),
      menu_call("remove_at", {{"rid", 4}, {"position", 10}}, ok(nullptr)),
      menu_call("append", {{"rid", 4}, {"items", {5}}}, err("resource id 5 is not a submenu")),
      menu_call("append", {{"rid", 4}, {"items", {4}}},
                err("menu item 4 cannot be added to 4: it would contain itself")),
      menu_call("append", {{"rid", 1}, {"items", {7}}}, err("resource id 1 is not a menu or submenu")),
      menu_call(
          "new", {{"kind", "Bar"}},
          err("invalid args `options` for command `builtin:menu|new`: unknown variant `Bar`, expected one of "
              "`Menu`, `Submenu`, `MenuItem`, `Check`, `Icon`, `Predefined`")),
      menu_call(
          "new", {{"kind", "Predefined"}, {"item", "Quit"}},
          err("invalid args `options` for command `builtin:menu|new`: unknown variant `Quit`, expected one "
              "of "
              "`Separator`, `Undo`, `Redo`, `Cut`, `Copy`, `Paste`, `SelectAll`, `Minimize`, `Maximize`")),
      menu_call("new", {{"text", "x"}},
                err("invalid args `kind` for command `builtin:menu|new`: command builtin:menu|new missing "
                    "required key "
                    "kind")),
      menu_call(
          "new", {{"kind", "MenuItem"}, {"items", Json::array()}},
          err("invalid args `options` for command `builtin:menu|new`: only a menu or submenu has items")),
      menu_call("set_as_help_menu", {{"rid", 4}}, ok(nullptr)),
      menu_call("set_as_window_list_menu", {{"rid", 4}}, ok(nullptr)),
      menu_call("set_as_help_menu", {{"rid", 5}}, err("resource id 5 is not a submenu")),
      menu_call("set_as_window_menu", {{"rid", 4}}, err("resource id 4 is not a menu")),
      menu_call("set_as_window_menu", {{"rid", 5}}, ok(nullptr)),
      menu_call("set_as_window_menu", {{"rid", 5}, {"label", "customer"}},
                err("window `customer` not found")),
      menu_call("create_default", {}, ok({{"rid", 20}, {"id", "20"}})),
      menu_call("items", {{"rid", 20}}, ok({item(16, "16", "Submenu"), item(19, "19", "Submenu")})),
      menu_call("text", {{"rid", 16}}, ok("Editar")),
      menu_call("items", {{"rid", 19}}, ok({item(17, "17", "Predefined"), item(18, "18", "Predefined")})),
      menu_call("text", {{"rid", 18}}, ok("Maximizar")),
      menu_call("set_as_app_menu", {{"rid", 20}}, ok(nullptr)),
      // The window keeps its own menu; the application's goes to windows without one.
      menu_call("set_as_app_menu", {{"rid", 5}}, ok(item(20, "20", "Menu"))),
      menu_call("set_as_window_menu", {{"rid", 5}}, ok(item(5, "main-menu", "Menu"))),
      menu_call("popup", {{"rid", 99}}, err("resource id 99 not found")),
  };
  PageOptions options;
  // A menu bar pushes the web view down. The accelerator of an item in the window's menu, pressed on
  // the keyboard, reaches the page as a menu event with the item's id; a check item flips. The bar
  // takes its place at the window's next layout, and a key its way through the X server: each is
  // waited for up to the limit for an event (60 s).
  options.after = R"(
    const pause = () => new Promise(r => setTimeout(r, 100));
    let viewY = 0;
    for (let i = 0; i < 600 && viewY <= 0; i++) {
      viewY = (await api.webview.position()).y;
      if (viewY <= 0) await pause();
    }
    const events = [];
    await api.event.listen('kurlo://menu-event', e => events.push(e.payload));
    const pay = await api.menu.new({kind: 'Check', id: 'pay', text: 'Cobrar', accelerator: 'Ctrl+Shift+K'});
    await api.menu.append({rid: 4, items: [pay.rid]});
    await api.core.invoke('test:step', {});
    for (let i = 0; i < 600 && events.length === 0; i++) await pause();
    return {viewY: viewY > 0, first: events[0] || null, checked: await api.menu.isChecked({rid: pay.rid})};
  )";
  std::thread keys;
  options.on_step = [&keys](const shell::App&, const Json&) {
    keys = std::thread([] { run_command({"/usr/bin/xdotool", "key", "--clearmodifiers", "ctrl+shift+k"}); });
  };
  auto run = run_page(rows, options);
  if (keys.joinable()) keys.join();
  expect_answers(rows, run);
  EXPECT_EQ(run.extra, Json::parse(R"({"viewY":true,"first":{"id":"pay"},"checked":true})"));
}

// 32 items (ids 1 to 32) in a submenu (33) that a menu (34) shows 31 times: 1023 items a copy.
std::vector<CallRow> menu_of_1023_items() {
  Json items = Json::array();
  for (int i = 0; i < 32; ++i) items.push_back(Json{{"text", "artículo " + std::to_string(i)}});
  return {
      menu_call("new", {{"kind", "Submenu"}, {"text", "grupo"}, {"items", items}},
                ok({{"rid", 33}, {"id", "33"}})),
      menu_call("new", {{"kind", "Menu"}, {"items", Json(std::vector<int>(31, 33))}},
                ok({{"rid", 34}, {"id", "34"}})),
  };
}

// A menu given to several places is built once in each: its items count in each copy, and the page
// may show no more items in all than its limit. Changes of a shown menu count there too.
TEST(BuiltinMenu, ItemsCountInEveryPlaceThatShowsTheMenu) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  std::vector<CallRow> rows = menu_of_1023_items();
  rows.insert(rows.end(), {
      menu_call("set_as_window_menu", {{"rid", 34}}, ok(nullptr)),
      {"builtin:tray|new", {{"menu", 34}}, ok({{"rid", 35}, {"id", "35"}})},
      {"builtin:tray|new", {{"menu", 34}}, ok({{"rid", 36}, {"id", "36"}})},
      {"builtin:tray|new", {{"menu", 34}}, ok({{"rid", 37}, {"id", "37"}})},
      // A fifth copy: 5115 items.
      {"builtin:tray|new", {{"menu", 34}}, err(kShownLimit)},
      menu_call("popup", {{"rid", 34}, {"at", {{"x", 10}, {"y", 10}}}}, err(kShownLimit)),
      // A tray that shows a small menu instead makes room for the pop-up: 3 × 1023 + 1 + 1023.
      menu_call("new", {{"kind", "Menu"}, {"items", {{{"text", "uno"}}}}}, ok({{"rid", 39}, {"id", "39"}})),
      {"builtin:tray|set_menu", {{"rid", 37}, {"menu", 39}}, ok(nullptr)},
      menu_call("popup", {{"rid", 34}, {"at", {{"x", 10}, {"y", 10}}}}, ok(nullptr)),
      // 4093 shown: four more items in the small menu are one too many, three fit.
      menu_call(
          "append",
          {{"rid", 39}, {"items", {{{"text", "a"}}, {{"text", "b"}}, {{"text", "c"}}, {{"text", "d"}}}}},
          err(kShownLimit)),
      menu_call("append", {{"rid", 39}, {"items", {{{"text", "a"}}, {{"text", "b"}}, {{"text", "c"}}}}},
                ok(nullptr)),
      menu_call("items", {{"rid", 39}},
                ok({item(38, "38", "MenuItem"), item(44, "44", "MenuItem"), item(45, "45", "MenuItem"),
                    item(46, "46", "MenuItem")})),
      // The items a refused call made are gone with it.
      menu_call("text", {{"rid", 41}}, err("resource id 41 not found")),
      // One menu stays within its own limits, however many places show it.
      menu_call("append", {{"rid", 33}, {"items", {{{"text", "uno más"}}}}},
                err("menu item 33 would make a menu of more than 1024 items")),
      menu_call("set_text", {{"rid", 1}, {"text", "cambiado"}}, ok(nullptr)),
  });
  PageOptions options;
  OpenMenu bar;
  options.on_report = [&](const shell::App& app) {
    bar = first_submenu();
    app.exit(0);
  };
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  // The copy in the menu bar shows the new text.
  EXPECT_EQ(bar.first_text, "cambiado");
}

// A change of an item's text reaches the menus that show it where they are: a menu a person has
// open stays open and shows the new text.
TEST(BuiltinMenu, AMenuOpenOnScreenStaysOpenWhileThePageChangesAnItem) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const Json menu = Json::parse(R"({"kind":"Menu","items":[{"kind":"Submenu","text":"Caja","items":[
    {"id":"cobrar","text":"Cobrar"},{"kind":"Check","id":"practica","text":"Práctica"}]}]})");
  const std::vector<CallRow> rows = {
      menu_call("new", menu, ok({{"rid", 4}, {"id", "4"}})),
      menu_call("set_as_window_menu", {{"rid", 4}}, ok(nullptr)),
  };
  PageOptions options;
  // The page waits until the person has opened the menu, then renames an item and ticks another.
  options.after = R"(
    let opened = false;
    await api.event.listen('kurlo-test-menu-open', () => { opened = true; });
    await api.core.invoke('test:step', {press: true});
    for (let i = 0; i < 200 && !opened; i++) {
      await new Promise(r => setTimeout(r, 100));
      await api.core.invoke('test:step', {look: true});
    }
    await api.menu.setText({rid: 1, text: 'Cobrar ahora'});
    await api.menu.setChecked({rid: 2, checked: true});
    await api.core.invoke('test:step', {after: true});
    return {opened};
  )";
  std::thread keys;
  OpenMenu after;
  options.on_step = [&](const shell::App& app, const Json& step) {
    if (step.contains("press")) {
      // F10 opens the first menu of the focused window's menu bar.
      keys = std::thread([name = display.name()] {
        run_command({"/usr/bin/xdotool", "key", "F10"}, {"DISPLAY=" + name});
      });
    } else if (step.contains("look")) {
      if (first_submenu().mapped) (void)app.emit("kurlo-test-menu-open", nullptr);
    } else {
      after = first_submenu();
    }
  };
  auto run = run_page(rows, options);
  if (keys.joinable()) keys.join();
  expect_answers(rows, run);
  ASSERT_EQ(run.extra, Json::parse(R"({"opened":true})"));
  EXPECT_TRUE(after.mapped);
  EXPECT_EQ(after.first_text, "Cobrar ahora");
}

// The pop-up menu on show in any window, as a person sees it: its items' texts.
GtkWidget* open_popup_menu() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = child;
  }
  g_list_free(windows);
  return found;
}

// Pop-ups fired in a burst: each closes the one before, with its window and its grab, so one stays
// open; once a person closes it, any other program can take the pointer and the keyboard.
TEST(BuiltinMenu, OnePopUpAtATimeInEachWindow) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::vector<CallRow> rows = {
      menu_call("new", Json::parse(R"({"kind":"Menu","items":[{"text":"uno"}]})"),
                ok({{"rid", 2}, {"id", "2"}})),
  };
  PageOptions options;
  options.after = R"(
    await api.core.invoke('test:step', {});
    const all = [];
    for (let i = 0; i < 500; i++)
      all.push(call('builtin:menu|popup', {rid: 2, at: {x: 20 + i % 40, y: 20}}));
    const answers = await Promise.all(all);
    const open = await seen({});
    return {shown: answers.filter(a => 'ok' in a).length, refused: [...new Set(answers.filter(a => a.err).map(a => a.err))], open};
  )";
  int before = -1, open = -1;
  bool grabbed = false;
  std::string grab_result;
  std::thread checks;
  options.on_step = [&](const shell::App&, const Json&) { before = top_level_windows(display.name()); };
  // The pop-up shows at the loop's next idle moment, which a loaded machine may delay: the page
  // waits until it is on screen.
  options.on_ask = [](const shell::App&, const Json&) -> Json { return open_popup_menu() != nullptr; };
  options.on_report = [&](const shell::App& app) {
    checks = std::thread([&, app] {
      open = top_level_windows(display.name());
      run_command({"/usr/bin/xdotool", "key", "Escape"}, {"DISPLAY=" + display.name()});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!(grabbed = input_can_be_grabbed(display.name(), &grab_result)) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      app.exit(0);
    });
  };
  auto run = run_page(rows, options);
  if (checks.joinable()) checks.join();
  expect_answers(rows, run);
  EXPECT_EQ(run.extra, Json::parse(R"({"shown":500,"refused":[],"open":true})"));
  ASSERT_GE(before, 0);
  // The open pop-up's toplevel window, and nothing of the 499 before it.
  EXPECT_LE(open, before + 2) << "top-level windows before the pop-ups: " << before;
  EXPECT_TRUE(grabbed) << grab_result;
}

Json item_texts(GtkWidget* menu) {
  Json texts = Json::array();
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) texts.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
  g_list_free(items);
  return texts;
}

// The middle of the item showing `text` in the open pop-up, in root coordinates; x < 0 if none.
std::pair<int, int> item_on_screen(const std::string& text) {
  GtkWidget* menu = open_popup_menu();
  if (!menu) return {-1, -1};
  std::pair<int, int> at{-1, -1};
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    GtkWidget* item = GTK_WIDGET(i->data);
    if (text != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) continue;
    GtkWidget* top = gtk_widget_get_toplevel(item);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(item, top, gtk_widget_get_allocated_width(item) / 2,
                                     gtk_widget_get_allocated_height(item) / 2, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    at = {ox + x, oy + y};
  }
  g_list_free(items);
  return at;
}

// The page's side of PopupSteps: `look(ready)` answers what is on show once `ready` holds of it (or
// after 10 s): {open, texts, copy}, where `copy` numbers the GTK copies in the order first seen;
// `closed()` presses Escape and waits for the pop-up to close.
constexpr const char* kPopupLooks = R"(
    const looks = [];
    await api.event.listen('kurlo-test-popup', e => looks.push(e.payload));
    const until = async (ready) => {
      for (let i = 0; i < 200 && !ready(); i++) await new Promise(r => setTimeout(r, 50));
    };
    const look = async (ready = () => true) => {
      for (let i = 0; i < 200; i++) {
        const n = looks.length;
        await api.core.invoke('test:step', {look: true});
        await until(() => looks.length > n);
        if (ready(looks[n])) return looks[n];
        await new Promise(r => setTimeout(r, 50));
      }
      return looks[looks.length - 1];
    };
    const closed = async () => {
      await api.core.invoke('test:step', {key: 'Escape'});
      return look(l => !l.open);
    };
)";

// The shell's side: keys and clicks through the X server, and what the pop-up shows.
class PopupSteps {
 public:
  explicit PopupSteps(std::string display) : display_(std::move(display)) {}

  void on_step(const shell::App& app, const Json& step) {
    if (step.contains("key")) {
      input_.emplace_back([key = step["key"].get<std::string>(), name = display_] {
        run_command({"/usr/bin/xdotool", "key", key}, {"DISPLAY=" + name});
      });
    } else if (step.contains("click")) {
      const auto [x, y] = item_on_screen(step["click"].get<std::string>());
      input_.emplace_back([x, y, name = display_] {
        if (x < 0) return;
        run_command({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                    {"DISPLAY=" + name});
      });
    } else {
      GtkWidget* menu = open_popup_menu();
      Json look{{"open", menu != nullptr}};
      if (menu) {
        look["texts"] = item_texts(menu);
        // Numbered on the widget itself: a later copy may take a freed one's address.
        if (!g_object_get_data(G_OBJECT(menu), "kurlo-test-copy"))
          g_object_set_data(G_OBJECT(menu), "kurlo-test-copy", GINT_TO_POINTER(++copies_));
        look["copy"] = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(menu), "kurlo-test-copy"));
      }
      (void)app.emit("kurlo-test-popup", look);
    }
  }

  void join() {
    for (auto& t : input_) t.join();
  }

 private:
  std::string display_;
  std::vector<std::thread> input_;
  int copies_ = 0;
};

PageRun run_with_popup_steps(const VirtualDisplay& display, const std::vector<CallRow>& rows,
                             PageOptions options) {
  PopupSteps steps(display.name());
  options.on_step = [&](const shell::App& app, const Json& step) { steps.on_step(app, step); };
  auto run = run_page(rows, options);
  steps.join();
  return run;
}

// A burst of pop-ups ends with the last one asked for on show, every call answered. Shown again,
// the menu is the same copy with the page's changes in place, until what it holds changes; a click
// on an item reaches the page as its menu event.
TEST(BuiltinMenu, PopUpsShowTheLastAskedForKeepTheirCopyAndReportClicks) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::vector<CallRow> rows = {
      menu_call("new", Json::parse(R"({"kind":"Menu","items":[{"id":"cobrar","text":"Cobrar"},
        {"id":"anular","text":"Anular"}]})"),
                ok({{"rid", 3}, {"id", "3"}})),
      menu_call("new", Json::parse(R"({"kind":"Menu","items":[{"text":"Otro"}]})"),
                ok({{"rid", 5}, {"id", "5"}})),
  };
  PageOptions options;
  options.after = std::string(kPopupLooks) + R"(
    const events = [];
    await api.event.listen('kurlo://menu-event', e => events.push(e.payload));
    const popup = () => call('builtin:menu|popup', {rid: 3, at: {x: 20, y: 20}});

    const burst = [];
    for (let i = 0; i < 40; i++) burst.push(call('builtin:menu|popup', {rid: i % 2 ? 3 : 5, at: {x: 20 + i, y: 20}}));
    const answers = await Promise.all(burst);
    const first = await look(l => l.open);
    const afterBurst = await closed();

    await api.menu.setText({rid: 1, text: 'Cobrar ahora'});
    const again = await popup();
    const renamed = await look(l => l.open);
    await closed();

    await api.menu.append({rid: 3, items: [{id: 'reabrir', text: 'Reabrir'}]});
    await popup();
    const grown = await look(l => l.open);
    await api.core.invoke('test:step', {click: 'Anular'});
    await until(() => events.length > 0);
    const clicked = await look(l => !l.open);
    return {
      answers: [...new Set(answers.map(a => JSON.stringify(a)))], again,
      first: first.texts, afterBurst: afterBurst.open,
      renamed: renamed.texts, sameCopy: renamed.copy === first.copy,
      grown: grown.texts, rebuilt: grown.copy !== first.copy,
      events, closedByClick: !clicked.open,
    };
  )";
  auto run = run_with_popup_steps(display, rows, options);
  expect_answers(rows, run);
  EXPECT_EQ(run.extra, Json::parse(R"({
    "answers": ["{\"ok\":null}"], "again": {"ok": null},
    "first": ["Cobrar", "Anular"], "afterBurst": false,
    "renamed": ["Cobrar ahora", "Anular"], "sameCopy": true,
    "grown": ["Cobrar ahora", "Anular", "Reabrir"], "rebuilt": true,
    "events": [{"id": "anular"}], "closedByClick": true})"));
}

// The copy a window keeps of a closed pop-up counts with the page's shown items, but gives way to
// copies the page shows: the room the page had without it stays its own.
TEST(BuiltinMenu, AClosedPopUpsKeptCopyGivesWayToCopiesOnShow) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::vector<CallRow> rows = menu_of_1023_items();
  PageOptions options;
  options.after = std::string(kPopupLooks) + R"(
    const shown = await call('builtin:menu|popup', {rid: 34, at: {x: 20, y: 20}});
    const open = (await look(l => l.open)).open;
    const wasClosed = !(await closed()).open;
    const trays = [];
    for (let i = 0; i < 4; i++) trays.push(await call('builtin:tray|new', {menu: 34}));
    // With four trays on show, the pop-up has no room left.
    const again = await call('builtin:menu|popup', {rid: 34, at: {x: 20, y: 20}});
    return {shown, open, wasClosed, trays: trays.map(t => 'ok' in t), again};
  )";
  auto run = run_with_popup_steps(display, rows, options);
  expect_answers(rows, run);
  EXPECT_EQ(run.extra, (Json{{"shown", ok(nullptr)},
                             {"open", true},
                             {"wasClosed", true},
                             {"trays", {true, true, true, true}},
                             {"again", err(kShownLimit)}}));
}

// A text a menu or a tray icon shows is refused past what a line of a screen holds, counted in
// characters: where it is made, where it is changed, and however deep in a new menu it comes.
TEST(BuiltinMenu, TextsLongerThanAScreenShowsAreRefused) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::string widest(512, 'x');
  const std::string too_wide(513, 'x');
  std::string enes;
  for (int i = 0; i < 512; ++i) enes += "ñ";
  const std::string menu_limit =
      "menu text limit reached: a menu item's text may hold at most 512 characters";
  const std::string tray_limit =
      "tray text limit reached: a tray icon's tooltip or title may hold at most 512 characters";
  const std::vector<CallRow> rows = {
      menu_call("new", {{"kind", "MenuItem"}, {"text", widest}}, ok({{"rid", 1}, {"id", "1"}})),
      menu_call("new", {{"kind", "MenuItem"}, {"text", too_wide}}, err(menu_limit)),
      // 512 characters of two bytes each.
      menu_call("new", {{"kind", "Check"}, {"text", enes}}, ok({{"rid", 2}, {"id", "2"}})),
      menu_call("new", {{"kind", "Predefined"}, {"item", "Copy"}, {"text", too_wide}}, err(menu_limit)),
      menu_call("new",
                {{"kind", "Menu"},
                 {"items", {{{"kind", "Submenu"}, {"text", "Caja"}, {"items", {{{"text", too_wide}}}}}}}},
                err(menu_limit)),
      menu_call("set_text", {{"rid", 1}, {"text", too_wide + "y"}}, err(menu_limit)),
      menu_call("text", {{"rid", 1}}, ok(widest)),
      menu_call("set_text", {{"rid", 2}, {"text", "Cobrar"}}, ok(nullptr)),
      menu_call("new", {{"kind", "Menu"}, {"items", {1, 2}}}, ok({{"rid", 3}, {"id", "3"}})),
      menu_call("set_as_window_menu", {{"rid", 3}}, ok(nullptr)),
      {"builtin:tray|new", {{"tooltip", too_wide}}, err(tray_limit)},
      {"builtin:tray|new", {{"title", too_wide}}, err(tray_limit)},
      {"builtin:tray|new", {{"tooltip", widest}, {"title", enes}}, ok({{"rid", 4}, {"id", "4"}})},
      {"builtin:tray|set_tooltip", {{"rid", 4}, {"tooltip", too_wide}}, err(tray_limit)},
      {"builtin:tray|set_title", {{"rid", 4}, {"title", too_wide}}, err(tray_limit)},
      {"builtin:tray|set_title", {{"rid", 4}, {"title", "Caja 1"}}, ok(nullptr)},
  };
  PageOptions options;
  std::string shown;
  int window_width = -1;
  options.on_report = [&](const shell::App& app) {
    GtkWidget* bar = window_menu_bar();
    if (GtkWidget* first = first_child(bar)) shown = gtk_menu_item_get_label(GTK_MENU_ITEM(first));
    // The widest texts of the bar's items do not widen the window: they are cut to fit.
    if (bar) gtk_window_get_size(GTK_WINDOW(gtk_widget_get_toplevel(bar)), &window_width, nullptr);
    app.exit(0);
  };
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  EXPECT_EQ(shown, widest);
  EXPECT_GT(window_width, 0);
  EXPECT_LE(window_width, 1920);
}

}  // namespace
}  // namespace kurlo::test
