// The tray group: a tray icon with a menu made by the tenant's page shows in the desktop's tray (an
// XEmbed tray here), and a menu pops up over the page; a screenshot of the screen proves both. A
// page holds a few tray icons, whose files count in its bytes and go with the page, or at the next
// start when the shell was killed.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "builtin_page.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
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
  ASSERT_TRUE(selection_owned(display.name(), "_NET_SYSTEM_TRAY_S0", 30)) << "the tray host did not start";

  const ScratchDir scratch("kurlo-builtins-tray");
  const fs::path icons = scratch / "icons";
  // The shell writes icons into folders that exist; it makes none for a page.
  fs::create_directories(icons);
  const fs::path missing = scratch / "missing";
  const fs::path link = scratch / "link";
  fs::create_directory_symlink(icons, link);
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
      tray_call("new", {{"tempDirPath", (missing / "a").string()}},
                err("invalid args `tempDirPath` for command `builtin:tray|new`: folder `" +
                    (missing / "a").string() + "` does not exist")),
      tray_call(
          "new", {{"tempDirPath", "/dev/null"}},
          err("invalid args `tempDirPath` for command `builtin:tray|new`: `/dev/null` is not a folder")),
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
      tray_call("set_temp_dir_path", {{"rid", 6}, {"path", missing.string()}},
                err("invalid args `path` for command `builtin:tray|set_temp_dir_path`: folder `" +
                    missing.string() + "` does not exist")),
      tray_call("set_temp_dir_path", {{"rid", 6}, {"path", icons.string()}}, ok(nullptr)),
      // The same folder however it is named: through `.`, `..` and a link to it.
      tray_call("set_temp_dir_path", {{"rid", 6}, {"path", icons.string() + "/./."}}, ok(nullptr)),
      tray_call("set_temp_dir_path", {{"rid", 6}, {"path", (link / ".." / link.filename() / ".").string()}},
                ok(nullptr)),
      tray_call(
          "set_temp_dir_path", {{"rid", 6}, {"path", "/" + std::string(4095, 'a')}},
          err("invalid args `path` for command `builtin:tray|set_temp_dir_path`: the folder path is longer "
              "than 4095 bytes")),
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
  options.after = R"(
    const at = await api.window.innerPosition();
    await api.core.invoke('test:step', at);
    return at;
  )";
  int page_x = 0, page_y = 0;
  options.on_step = [&](const shell::App&, const Json& at) {
    page_x = at.value("x", 0);
    page_y = at.value("y", 0);
  };
  // What the screenshot is checked for below.
  const auto shows_both = [&](const Pixels& screen) {
    const int x = page_x + 100, y = page_y + 80;
    return screen.count(0, 0, 1920, 40, 255, 0, 0) > 200 &&
           screen.count(x + 2, y + 2, x + 60, y + 30, 0x20, 0x40, 0xc0) < 100 &&
           screen.count(x - 40, y - 40, x - 2, y - 2, 0x20, 0x40, 0xc0) > 1000;
  };
  std::thread shooter;
  std::vector<std::string> icon_files;
  options.on_report = [&](const shell::App& app) {
    for (const auto& f : fs::directory_iterator(icons)) icon_files.push_back(f.path().filename().string());
    // The icon and the menu are drawn on the desktop's time: a screenshot until both show.
    shooter = std::thread([app, &shot, &display, &shows_both] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      do {
        run_command({"/usr/bin/import", "-window", "root", shot.string()}, {"DISPLAY=" + display.name()});
        if (Pixels screen{gdk_pixbuf_new_from_file(shot.c_str(), nullptr)}; screen.pixbuf && shows_both(screen))
          break;
      } while (std::chrono::steady_clock::now() < deadline);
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
  EXPECT_FALSE(fs::exists(missing));

  fs::remove(link);

  Pixels screen{gdk_pixbuf_new_from_file(shot.c_str(), nullptr)};
  ASSERT_NE(screen.pixbuf, nullptr) << "no screenshot at " << shot;
  // The red icon sits in the tray along the top edge.
  EXPECT_GT(screen.count(0, 0, 1920, 40, 255, 0, 0), 200);
  // The pop-up menu covers the page's blue background below and right of where it was asked.
  const int x = run.extra.value("x", 0) + 100, y = run.extra.value("y", 0) + 80;
  EXPECT_LT(screen.count(x + 2, y + 2, x + 60, y + 30, 0x20, 0x40, 0xc0), 100);
  EXPECT_GT(screen.count(x - 40, y - 40, x - 2, y - 2, 0x20, 0x40, 0xc0), 1000);
}

// A PNG of one colour, as bytes the page sends.
Json png_bytes(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0xd02020ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  Json bytes = Json::array();
  for (gsize i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(buffer[i]));
  g_free(buffer);
  return Json{{"$bytes", bytes}};
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) out.push_back(f.path());
  return out;
}

const std::string kTrayLimit = "tray icon limit reached: this page already holds 16 tray icons";

// Sixteen tray icons of a picture far larger than a tray shows: each file holds the picture scaled
// to fit 256 pixels, the seventeenth tray is refused, and when the window loads another document
// the files go with the page.
TEST(BuiltinTray, APageHoldsAFewTrayIconsWhoseFilesGoWithThePage) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const ScratchDir scratch("kurlo-builtins-tray-page");
  const fs::path& icons = scratch.path();
  std::vector<CallRow> rows = {{"builtin:image|from_bytes", png_bytes(2800, 2800),
                                ok({{"rid", 1}, {"width", 2800}, {"height", 2800}})}};
  for (int rid = 2; rid <= 17; ++rid)
    rows.push_back(tray_call("new", {{"icon", 1}, {"tempDirPath", icons.string()}},
                             ok({{"rid", rid}, {"id", std::to_string(rid)}})));
  rows.push_back(tray_call("new", {{"tempDirPath", icons.string()}}, err(kTrayLimit)));
  // A closed tray makes room for another.
  rows.push_back({"builtin:resources|close", {{"rid", 17}}, ok(nullptr)});
  rows.push_back(
      tray_call("new", {{"icon", 1}, {"tempDirPath", icons.string()}}, ok({{"rid", 18}, {"id", "18"}})));
  rows.push_back(tray_call("new", {}, err(kTrayLimit)));

  PageOptions options;
  std::vector<std::pair<int, int>> sizes;
  std::size_t left = 99;
  std::thread watcher;
  options.on_report = [&](const shell::App& app) {
    for (const auto& f : files_in(icons)) {
      int width = 0, height = 0;
      gdk_pixbuf_get_file_info(f.c_str(), &width, &height);
      sizes.emplace_back(width, height);
    }
    // Another document in the window: the page and its trays go.
    auto window = app.window("main");
    auto url = window ? window->url() : Result<std::string>(fail("no window"));
    if (url) (void)window->navigate(*url + "-otra");
    watcher = std::thread([&, app] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while ((left = files_in(icons).size()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      app.exit(0);
    });
  };
  auto run = run_page(rows, options);
  if (watcher.joinable()) watcher.join();
  expect_answers(rows, run);
  const std::vector<std::pair<int, int>> fitted(16, {256, 256});
  EXPECT_EQ(sizes, fitted);
  EXPECT_EQ(left, 0u);
}

// A page's bytes hold its icon files too: with its budget taken by pictures, no tray icon fits.
TEST(BuiltinTray, IconFilesCountInThePagesBytes) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Four pictures of 4096 × 4096 take the page's 256 MiB.
  const Json big = png_bytes(4096, 4096);
  std::vector<CallRow> rows;
  for (int rid = 1; rid <= 4; ++rid)
    rows.push_back({"builtin:image|from_bytes", big, ok({{"rid", rid}, {"width", 4096}, {"height", 4096}})});
  PageOptions options;
  options.after = R"(
    const answer = await call('builtin:tray|new', {});
    const again = await call('builtin:tray|get_by_id', {id: '5'});
    return {answer, again};
  )";
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  const std::string text = run.extra["answer"].value("err", "");
  EXPECT_TRUE(
      std::regex_match(text, std::regex("resource memory limit reached: [1-9][0-9]* bytes are needed but "
                                        "only 0 of this page's 268435456 bytes are left")))
      << run.extra.dump();
  // The refused tray is not kept.
  EXPECT_EQ(run.extra["again"], ok(nullptr));
}

constexpr const char* kChildFolder = "KURLO_TRAY_CHILD_FOLDER";
constexpr const char* kChildData = "KURLO_TRAY_CHILD_DATA";

// Shells killed with their tray icons on show leave the icon files; the next start removes those of
// the dead shell, also one made after its list was last written, and only those: a live shell's
// icons and other files in the folder stay. A list of an earlier version, which named the files
// themselves, is honoured too.
TEST(BuiltinTray, IconFilesOfAKilledShellGoAtTheNextStart) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const ScratchDir scratch("kurlo-builtins-tray-stale");
  const fs::path folder = scratch / "icons", data = scratch / "data";
  fs::create_directories(folder);
  fs::create_directories(data);
  // Named like the shell's icons but in no list of the shell's, and a file of the person's own.
  const std::set<std::string> others = {"tray-icon-1-0123456789abcdef-1.png", "notas.txt"};
  for (const auto& name : others) std::ofstream(folder / name) << "de otro";

  // The engine processes of a shell that ends come to this process, which ends them before the
  // folders they write into go.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> child_env = {std::string(kChildFolder) + "=" + folder.string(),
                                              std::string(kChildData) + "=" + data.string()};
  ChildProcess killed({self, "--gtest_filter=BuiltinTrayChild.*"}, child_env);
  ChildProcess living({self, "--gtest_filter=BuiltinTrayChild.*"}, child_env);
  // The numbers of a child's icon files (each file it writes gets the next one).
  auto icons_of = [&](pid_t pid) {
    std::set<int> out;
    const std::regex name("tray-icon-" + std::to_string(pid) + "-[0-9a-f]+-([0-9]+)\\.png");
    for (const auto& f : files_in(folder)) {
      std::smatch m;
      const std::string file = f.filename().string();
      if (std::regex_match(file, m, name)) out.insert(std::stoi(m[1]));
    }
    return out;
  };
  // Each child's last state: the first tray's second picture, made after the folder was listed,
  // and the second tray's.
  const std::set<int> shown = {2, 3};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((icons_of(killed.pid()) != shown || icons_of(living.pid()) != shown) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(icons_of(killed.pid()), shown);
  ASSERT_EQ(icons_of(living.pid()), shown);
  const pid_t dead = killed.pid();
  kill(dead, SIGKILL);
  killed.stop();
  ASSERT_EQ(icons_of(dead), shown);
  // A list as an earlier version wrote it, naming its files one by one, of a process that ended.
  fs::path list_dir;
  for (const auto& f : fs::recursive_directory_iterator(data))
    if (f.path().filename() == "tray-icons") list_dir = f.path();
  ASSERT_FALSE(list_dir.empty());
  const std::string old_token = "1-00000000deadbeef";
  const fs::path old_icon = folder / ("tray-icon-" + old_token + "-7.png");
  std::ofstream(old_icon) << "icono";
  std::ofstream(list_dir / (old_token + ".lock"));
  std::ofstream(list_dir / (old_token + ".list"), std::ios::binary) << old_icon.string() << '\0';

  // The next start, which shows no tray at all.
  PageOptions options;
  options.env = {{"XDG_DATA_HOME", data.string()}};
  auto run = run_page({}, options);
  EXPECT_TRUE(run.finished);

  EXPECT_TRUE(icons_of(dead).empty());
  EXPECT_FALSE(fs::exists(old_icon));
  EXPECT_EQ(icons_of(living.pid()), shown);
  for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
  // The dead shell's list went with its files; the living one keeps its own.
  std::set<std::string> lists;
  for (const auto& f : fs::recursive_directory_iterator(data))
    if (f.path().extension() == ".lock" || f.path().extension() == ".list") lists.insert(f.path().filename());
  EXPECT_EQ(lists.size(), 2u);
  for (const auto& name : lists) EXPECT_TRUE(name.starts_with(std::to_string(living.pid()) + "-")) << name;
  living.stop();
  end_engine_processes();
}

// A shell asked to end by a signal (a service manager's SIGTERM, Ctrl-C, a closed terminal) ends as
// when its last window closes: its icon files and its list go with it.
TEST(BuiltinTray, IconFilesGoWhenASignalEndsTheShell) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    const ScratchDir scratch("kurlo-builtins-tray-signal");
    const fs::path folder = scratch / "icons", data = scratch / "data";
    fs::create_directories(folder);
    fs::create_directories(data);
    ChildProcess shell({self, "--gtest_filter=BuiltinTrayChild.*"},
                       {std::string(kChildFolder) + "=" + folder.string(),
                        std::string(kChildData) + "=" + data.string()});
    const pid_t pid = shell.pid();
    auto own_files = [&] {
      std::size_t n = 0;
      for (const auto& dir : {folder, data})
        for (const auto& f : fs::recursive_directory_iterator(dir))
          if (f.path().filename().string().find(std::to_string(pid) + "-") != std::string::npos) ++n;
      return n;
    };
    // Two icons, the list and its lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (files_in(folder).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(files_in(folder).size(), 2u);
    ASSERT_EQ(own_files(), 4u);
    kill(pid, signal);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shell.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(shell.running());
    EXPECT_EQ(files_in(folder), std::vector<fs::path>());
    EXPECT_EQ(own_files(), 0u);
    end_engine_processes();
  }
}

// A tray moved between folders: renamed where they share a file system, so nothing is written
// again however often it moves; copied to another file system a few times a second at most, with
// the limit's text past that, the icon staying where it was.
TEST(BuiltinTray, IconFilesMoveBetweenFoldersWithoutBeingWrittenAgain) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const ScratchDir scratch("kurlo-builtins-tray-move");
  const auto made = [](fs::path p) {
    fs::create_directories(p);
    return p;
  };
  const fs::path a = made(scratch / "a"), b = made(scratch / "b");
  // Another file system: the machine's shared memory.
  std::string shm_template = "/dev/shm/kurlo-tray-move-XXXXXX";
  ASSERT_NE(mkdtemp(shm_template.data()), nullptr);
  const fs::path shm = shm_template;
  struct stat scratch_st {}, shm_st{};
  ASSERT_EQ(stat(a.c_str(), &scratch_st), 0);
  ASSERT_EQ(stat(shm.c_str(), &shm_st), 0);
  ASSERT_NE(scratch_st.st_dev, shm_st.st_dev);

  // A picture of noise, which no compression makes small: 128 × 128, a file of about 55 KiB.
  Json rgba = Json::array();
  std::uint32_t seed = 12345;
  for (int i = 0; i < 128 * 128 * 4; ++i) {
    seed = seed * 1664525u + 1013904223u;
    rgba.push_back(i % 4 == 3 ? 255 : (seed >> 24));
  }
  const std::vector<CallRow> rows = {
      {"builtin:image|new", {{"rgba", rgba}, {"width", 128}, {"height", 128}},
       ok({{"rid", 1}, {"width", 128}, {"height", 128}})},
      tray_call("new", {{"icon", 1}, {"tempDirPath", a.string()}}, ok({{"rid", 2}, {"id", "2"}}))};
  PageOptions options;
  options.after = std::format(R"(
    const move = (path) => call('builtin:tray|set_temp_dir_path', {{rid: 2, path}});
    await api.core.invoke('test:step', {{}});
    const same = [];
    for (let i = 0; i < 200; i++) same.push(await move(i % 2 ? {0} : {1}));
    await api.core.invoke('test:step', {{}});
    const t0 = performance.now();
    const other = [];
    for (let i = 0; i < 24; i++) other.push(await move(i % 2 ? {0} : {2}));
    return {{same, other, ms: performance.now() - t0}};
  )",
                              Json(a.string()).dump(), Json(b.string()).dump(), Json(shm.string()).dump());
  std::vector<std::uint64_t> written;
  std::uintmax_t icon_size = 0;
  options.on_step = [&](const shell::App&, const Json&) {
    std::ifstream io("/proc/self/io");
    std::string line;
    while (std::getline(io, line))
      if (line.starts_with("write_bytes: ")) written.push_back(std::stoull(line.substr(13)));
    for (const auto& f : files_in(a)) icon_size = fs::file_size(f);
  };
  std::vector<fs::path> left_a, left_b, left_shm;
  options.on_report = [&](const shell::App& app) {
    left_a = files_in(a);
    left_b = files_in(b);
    left_shm = files_in(shm);
    app.exit(0);
  };
  auto run = run_page(rows, options);
  expect_answers(rows, run);
  fs::remove_all(shm);
  ASSERT_EQ(written.size(), 2u);
  ASSERT_GT(icon_size, 45000u);

  for (const auto& answer : run.extra["same"]) ASSERT_EQ(answer, ok(nullptr));
  // 200 files written again would be 200 times the icon.
  EXPECT_LT(written[1] - written[0], 2 * icon_size);

  const std::string limit = "tray icon copy limit reached: this page's tray icons already moved 4 times in "
                            "the last second to a folder on another file system";
  const auto& other = run.extra["other"];
  ASSERT_EQ(other.size(), 24u);
  // Move i asks for the shared memory when i is even, `a` otherwise; the 200 moves before left the
  // file in `a`. A move to where the file is writes nothing and is always answered.
  std::size_t copied = 0, refused = 0;
  bool in_shm = false;
  for (std::size_t i = 0; i < other.size(); ++i) {
    const bool to_shm = i % 2 == 0;
    if (other[i] == ok(nullptr)) {
      if (to_shm != in_shm) ++copied;
      in_shm = to_shm;
    } else {
      EXPECT_EQ(other[i], err(limit)) << i;
      EXPECT_NE(to_shm, in_shm) << i;
      ++refused;
    }
    if (i < 4) {
      EXPECT_EQ(other[i], ok(nullptr)) << i;
    }
  }
  EXPECT_GE(refused, 1u);
  EXPECT_LE(copied, 4 * (static_cast<std::size_t>(run.extra["ms"].get<double>() / 1000) + 1));
  // One file, wherever the last move that was taken left it.
  EXPECT_EQ(left_a.size() + left_b.size() + left_shm.size(), 1u);
  EXPECT_EQ(left_b.size(), 0u);
}

// The child role of the tests above: shows two tray icons, one of them with a second picture, and
// waits to be killed or asked to end.
TEST(BuiltinTrayChild, ShowsTrayIconsUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  const char* data = std::getenv(kChildData);
  ASSERT_TRUE(folder && data);
  const std::vector<CallRow> rows = {
      tray_call("new", {{"tempDirPath", folder}}, ok({{"rid", 1}, {"id", "1"}})),
      {"builtin:image|new",
       {{"rgba", solid(2, 2, 0, 200, 0)}, {"width", 2}, {"height", 2}},
       ok({{"rid", 2}, {"width", 2}, {"height", 2}})},
      tray_call("set_icon", {{"rid", 1}, {"icon", 2}}, ok(nullptr)),
      tray_call("new", {{"tempDirPath", folder}}, ok({{"rid", 3}, {"id", "3"}}))};
  PageOptions options;
  options.env = {{"XDG_DATA_HOME", data}};
  // Never ends by itself before the harness's time-out.
  options.on_report = [](const shell::App&) {};
  run_page(rows, options);
}

}  // namespace
}  // namespace kurlo::test
