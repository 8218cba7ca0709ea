// The tray group: a tray icon with a menu made by the tenant's page shows in the desktop's tray (an
// XEmbed tray here), and a menu pops up over the page; a screenshot of the screen proves both.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "builtin_page.hpp"
#include "support/process.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

namespace fs = std::filesystem;

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

CallRow tray_call(std::string command, Json args, Json expected) {
  return {"builtin:tray|" + command, std::move(args), std::move(expected)};
}

Json solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Json out = Json::array();
  for (int i = 0; i < width * height; ++i) {
    out.push_back(r);
    out.push_back(g);
    out.push_back(b);
    out.push_back(255);
  }
  return out;
}

struct Pixels {
  GdkPixbuf* pixbuf = nullptr;
  ~Pixels() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  // Pixels in the rectangle whose colour is within `tolerance` of (r, g, b).
  int count(int x0, int y0, int x1, int y1, int r, int g, int b, int tolerance = 24) const {
    int n = 0, channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
    x1 = std::min(x1, gdk_pixbuf_get_width(pixbuf));
    y1 = std::min(y1, gdk_pixbuf_get_height(pixbuf));
    for (int y = std::max(0, y0); y < y1; ++y)
      for (int x = std::max(0, x0); x < x1; ++x) {
        const guchar* p = px + y * stride + x * channels;
        if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
            std::abs(p[2] - b) <= tolerance)
          ++n;
      }
    return n;
  }
};

TEST(BuiltinTray, ShowsATrayIconWithAMenuAndAPopUpMenuMadeByThePage) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // The tray host: a panel along the top edge that embeds XEmbed tray icons.
  ChildProcess tray_host(
      {"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
       "--transparent", "false", "--tint", "0xffffff", "--SetDockType", "true"},
      {"DISPLAY=" + display.name()});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  const fs::path icons = "/tmp/kurlo-builtins-tray-icons";
  fs::remove_all(icons);
  const fs::path shot = fs::path(KURLO_BINARY_DIR) / "tests/artifacts/builtins-tray-menu.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);

  const Json menu = Json::parse(R"({"kind":"Menu","id":"tray-menu","items":[
    {"id":"open-drawer","text":"Abrir cajón"},{"kind":"Predefined","item":"Separator"},
    {"kind":"Check","id":"training","text":"Modo práctica","checked":true}]})");
  const std::vector<CallRow> rows = {
      {"builtin:image|new",
       {{"rgba", solid(24, 24, 255, 0, 0)}, {"width", 24}, {"height", 24}},
       ok({{"rid", 1}, {"width", 24}, {"height", 24}})},
      {"builtin:menu|new", menu, ok({{"rid", 5}, {"id", "tray-menu"}})},
      tray_call("new",
                {{"id", "caja"}, {"icon", 1}, {"menu", 5}, {"tooltip", "Caja abierta"}, {"title", "Caja 1"}},
                ok({{"rid", 6}, {"id", "caja"}})),
      tray_call("new", {{"id", "caja"}}, err("a tray icon with id `caja` exists")),
      tray_call("new", {{"menu", 1}}, err("resource id 1 is not a menu")),
      tray_call("new", {{"icon", 5}}, err("resource id 5 is not an image")),
      tray_call(
          "new", {{"tempDirPath", "tmp/icons"}},
          err("invalid args `tempDirPath` for command `builtin:tray|new`: path `tmp/icons` is not absolute")),
      tray_call("get_by_id", {{"id", "caja"}}, ok({{"rid", 6}, {"id", "caja"}})),
      tray_call("get_by_id", {{"id", "nope"}}, ok(nullptr)),
      tray_call("new", {}, ok({{"rid", 7}, {"id", "7"}})),
      tray_call("remove_by_id", {{"id", "7"}}, ok(nullptr)),
      tray_call("get_by_id", {{"id", "7"}}, ok(nullptr)),
      tray_call("remove_by_id", {{"id", "7"}}, ok(nullptr)),
      tray_call("set_tooltip", {{"rid", 6}, {"tooltip", "Caja 1 abierta"}}, ok(nullptr)),
      tray_call("set_title", {{"rid", 6}, {"title", nullptr}}, ok(nullptr)),
      tray_call("set_visible", {{"rid", 6}, {"visible", false}}, ok(nullptr)),
      tray_call("set_visible", {{"rid", 6}, {"visible", true}}, ok(nullptr)),
      tray_call("set_visible", {{"rid", 6}},
                err("invalid args `visible` for command `builtin:tray|set_visible`: command "
                    "builtin:tray|set_visible "
                    "missing required key visible")),
      tray_call("set_icon_as_template", {{"rid", 6}, {"asTemplate", true}}, ok(nullptr)),
      tray_call("set_icon_template_on_change", {{"rid", 6}, {"asTemplate", false}}, ok(nullptr)),
      tray_call("set_show_menu_on_left_click", {{"rid", 6}, {"onLeftClick", false}}, ok(nullptr)),
      tray_call("set_temp_dir_path", {{"rid", 6}, {"path", "icons"}},
                err("invalid args `path` for command `builtin:tray|set_temp_dir_path`: path `icons` is not "
                    "absolute")),
      tray_call("set_temp_dir_path", {{"rid", 6}, {"path", icons.string()}}, ok(nullptr)),
      tray_call("set_icon", {{"rid", 6}, {"icon", nullptr}}, ok(nullptr)),
      tray_call("set_icon", {{"rid", 6}, {"icon", 1}}, ok(nullptr)),
      tray_call("set_menu", {{"rid", 6}, {"menu", nullptr}}, ok(nullptr)),
      tray_call("set_menu", {{"rid", 6}, {"menu", 5}}, ok(nullptr)),
      tray_call("set_menu", {{"rid", 1}, {"menu", 5}}, err("resource id 1 is not a tray icon")),
      {"builtin:menu|set_text", {{"rid", 2}, {"text", "Abrir el cajón"}}, ok(nullptr)},
      {"builtin:menu|popup", {{"rid", 5}, {"at", {{"x", 100}, {"y", 80}}}}, ok(nullptr)},
      {"builtin:menu|popup",
       {{"rid", 5}, {"at", {{"x", "a"}}}},
       err("invalid args `at` for command `builtin:menu|popup`: invalid type: map, expected a position {x, "
           "y}")},
  };
  PageOptions options;
  options.after = "return await api.window.innerPosition();";
  std::thread shooter;
  std::vector<std::string> icon_files;
  options.on_report = [&](const shell::App& app) {
    for (const auto& f : fs::directory_iterator(icons)) icon_files.push_back(f.path().filename().string());
    shooter = std::thread([app, &shot, &display] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      run_command({"/usr/bin/import", "-window", "root", shot.string()}, {"DISPLAY=" + display.name()});
      app.exit(0);
    });
  };
  auto run = run_page(rows, options);
  if (shooter.joinable()) shooter.join();
  expect_answers(rows, run);
  // One icon file in the tray's folder at a time; it goes when the tray goes.
  ASSERT_EQ(icon_files.size(), 1u);
  EXPECT_TRUE(icon_files[0].starts_with("tray-icon-")) << icon_files[0];
  EXPECT_FALSE(fs::exists(icons / icon_files[0]));

  Pixels screen{gdk_pixbuf_new_from_file(shot.c_str(), nullptr)};
  ASSERT_NE(screen.pixbuf, nullptr) << "no screenshot at " << shot;
  // The red icon sits in the tray along the top edge.
  EXPECT_GT(screen.count(0, 0, 1920, 40, 255, 0, 0), 200);
  // The pop-up menu covers the page's blue background below and right of where it was asked.
  const int x = run.extra.value("x", 0) + 100, y = run.extra.value("y", 0) + 80;
  EXPECT_LT(screen.count(x + 2, y + 2, x + 60, y + 30, 0x20, 0x40, 0xc0), 100);
  EXPECT_GT(screen.count(x - 40, y - 40, x - 2, y - 2, 0x20, 0x40, 0xc0), 1000);
  fs::remove_all(icons);
}

}  // namespace
}  // namespace kurlo::test
