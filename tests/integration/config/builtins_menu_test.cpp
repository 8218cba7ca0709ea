// The menu group: menus built by the tenant's page, changed item by item, shown as the window's menu
// bar, and activated from the keyboard, which reaches the page as a menu event.
#include <gtest/gtest.h>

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
  // the keyboard, reaches the page as a menu event with the item's id; a check item flips.
  options.after = R"(
    const viewY = (await api.webview.position()).y;
    const events = [];
    await api.event.listen('kurlo://menu-event', e => events.push(e.payload));
    const pay = await api.menu.new({kind: 'Check', id: 'pay', text: 'Cobrar', accelerator: 'Ctrl+Shift+K'});
    await api.menu.append({rid: 4, items: [pay.rid]});
    await api.core.invoke('test:step', {});
    for (let i = 0; i < 100 && events.length === 0; i++) await new Promise(r => setTimeout(r, 100));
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

}  // namespace
}  // namespace kurlo::test
