// The display commands, the watchdog and the overlays against the real window framework, on an
// Xorg server with three dummy monitors and openbox (scripts/xorg-dummy), with window "main" on a
// loopback https tenant site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "customer_display/display.hpp"
#include "shell/builder.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/timing.hpp"

namespace kurlo::display {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kSource = KURLO_SOURCE_DIR;
const fs::path kArtifacts = fs::path(KURLO_BINARY_DIR) / "test-artifacts" / "display";
constexpr const char* kLayout = "1920x1080+0+0,1280x1024+1920+0,1024x768+3200+0";
using test::kEventLimit;
using test::waited_for_processor;

// Runs a program found on PATH, or by its path; answers its output without the last line break.
std::string run(std::vector<std::string> argv, int* status = nullptr) {
  if (argv[0].find('/') == std::string::npos) argv.insert(argv.begin(), "/usr/bin/env");
  std::string out;
  int s = test::run_command(argv, {}, &out);
  if (status) *status = s;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The server and its window manager live for the whole program.
class XorgDummy {
 public:
  XorgDummy() {
    int status = 0;
    display_ = run({(kSource / "scripts/xorg-dummy").string(), "start", "auto", kLayout}, &status);
    if (status != 0 || display_.empty() || display_[0] != ':') {
      error_ = "xorg-dummy did not start: " + display_;
      display_.clear();
    }
  }
  ~XorgDummy() {
    if (!display_.empty()) run({(kSource / "scripts/xorg-dummy").string(), "stop", display_});
  }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::string display_;
  std::string error_;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// X windows whose title is exactly `title`, as the window manager sees them (mapped only).
std::vector<std::string> x_windows(const std::string& title) {
  // Without standard error: a window that goes away during the search makes Xlib print an error
  // report, numbers included.
  std::string out = run(
      {"/bin/sh", "-c", "exec xdotool search --onlyvisible --name \"$0\" 2>/dev/null", "^" + title + "$"});
  std::vector<std::string> ids;
  std::istringstream in(out);
  for (std::string id; in >> id;) ids.push_back(id);
  return ids;
}

std::optional<Geometry> geometry(const std::string& id) {
  std::string out = run({"xdotool", "getwindowgeometry", "--shell", id});
  Geometry g;
  int found = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value, ++found;
    if (key == "Y") g.y = value, ++found;
    if (key == "WIDTH") g.width = value, ++found;
    if (key == "HEIGHT") g.height = value, ++found;
  }
  if (found != 4) return std::nullopt;
  return g;
}

bool fullscreen(const std::string& id) {
  return run({"xprop", "-id", id, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The one visible X window with that title, once it has the wanted geometry and is full screen.
std::optional<std::string> wait_full_screen(const std::string& title, const Geometry& want,
                                            std::chrono::milliseconds limit = kEventLimit) {
  std::optional<std::string> hit;
  wait_for(
      [&] {
        auto ids = x_windows(title);
        if (ids.size() != 1) return false;
        auto g = geometry(ids[0]);
        if (!g || !(*g == want) || !fullscreen(ids[0])) return false;
        hit = ids[0];
        return true;
      },
      limit);
  if (!hit) {
    std::ostringstream seen;
    for (const auto& id : x_windows(title))
      seen << " " << id << ":" << geometry(id).value_or(Geometry{})
           << (fullscreen(id) ? " full" : " windowed");
    ADD_FAILURE() << "\"" << title << "\" wanted " << want << " full screen; seen:" << seen.str();
  }
  return hit;
}

void screenshot(const std::string& step) {
  run({(kSource / "scripts/xorg-dummy").string(), "shot", std::getenv("DISPLAY"),
       (kArtifacts / step).string()});
}

// The system's interpreter starts in a fraction of the time a version manager's shim takes.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Colours of desktop pixels as the screen shows them now ("srgb(51,170,51)").
std::vector<std::string> screen_pixels(const std::vector<std::pair<int, int>>& at) {
  std::vector<std::string> argv = {python(), (kSource / "tests/support/x_pixels.py").string()};
  for (auto [x, y] : at) argv.push_back(std::format("{},{}", x, y));
  std::istringstream out(run(argv));
  std::vector<std::string> found;
  for (std::string line; std::getline(out, line);) found.push_back(line);
  return found;
}

// Top-level windows in X's stacking order, top first.
std::vector<unsigned long> stack_order() {
  std::istringstream out(run({"xwininfo", "-root", "-children"}));
  std::vector<unsigned long> ids;
  for (std::string line; std::getline(out, line);) {
    auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && first > 0 && line.compare(first, 2, "0x") == 0)
      ids.push_back(std::stoul(line.substr(first), nullptr, 16));
  }
  return ids;
}

// The child of the root window that holds window `id` (the window manager's frame).
unsigned long top_level(const std::string& id) {
  unsigned long current = std::stoul(id);
  for (int depth = 0; depth < 16; ++depth) {
    auto out = run({"xwininfo", "-id", std::to_string(current), "-tree"});
    auto field = [&](const std::string& name) -> unsigned long {
      auto at = out.find(name);
      return at == std::string::npos ? 0 : std::stoul(out.substr(at + name.size()), nullptr, 16);
    };
    auto root = field("Root window id: "), parent = field("Parent window id: ");
    if (parent == 0 || parent == root) return current;
    current = parent;
  }
  return current;
}

// Background colours of the role pages (green, red) and of the overlay page (black).
constexpr const char* kCustomerRgb = "srgb(51,170,51)";
constexpr const char* kMenuRgb = "srgb(170,51,51)";
constexpr const char* kOverlayRgb = "srgb(0,0,0)";

std::string page(const std::string& title, const std::string& script = "") {
  return "<!doctype html><html><head><meta charset=utf-8><title>" + title +
         "</title></head><body style=\"margin:0;height:100vh;font:64px sans-serif\">" + title + script +
         "</body></html>";
}

Json routes() {
  const std::string role_colour =
      "<script>document.body.style.background = location.search.includes('output=menu') ? '#a33' : '#3a3';"
      "document.body.append(' ' + location.host + location.pathname + location.search);</script>";
  auto html = [](std::string body) {
    return Json{{"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", std::move(body)}};
  };
  Json list = Json::array();
  for (const char* p : {"/ventas", "/otra"}) {
    auto r = html(page(std::string("Caja ") + p));
    r["path"] = p;
    list.push_back(r);
  }
  auto role = html(page("Cliente", role_colour));
  role["path"] = "/pantalla-cliente";
  list.push_back(role);
  return list;
}

std::string key_of(const Json& entries, std::size_t i) { return entries.at(i).at("id").get<std::string>(); }

// The steps run on a thread of their own while the main thread runs the event loop, as the
// display commands and the watchdog do in the shell.
void scenario(const shell::App& app, const test::HttpsServer& tenant) {
  auto main = app.window("main");
  ASSERT_TRUE(main);

  // The monitors, their keys and flags; window "main" lies on the primary monitor.
  auto listed = list_monitors_body(app);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(
      listed->dump(),
      R"([{"height":1080,"hostsCashier":true,"id":"DUMMY0|1920x1080|0,0","name":"DUMMY0","primary":true,)"
      R"("width":1920,"x":0,"y":0},)"
      R"({"height":1024,"hostsCashier":false,"id":"DUMMY1|1280x1024|1920,0","name":"DUMMY1","primary":false,)"
      R"("width":1280,"x":1920,"y":0},)"
      R"({"height":768,"hostsCashier":false,"id":"DUMMY2|1024x768|3200,0","name":"DUMMY2","primary":false,)"
      R"("width":1024,"x":3200,"y":0}])");
  const auto dummy2 = key_of(*listed, 2);
  const std::vector<Output> outputs = {{Role::menu, std::nullopt}, {Role::customer, dummy2}};

  {
    SCOPED_TRACE("a local page in window main opens no role window");
    auto r = set_display_outputs_body(app, outputs);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(app.window("customer"));
    EXPECT_FALSE(app.window("menu"));
  }
  {
    SCOPED_TRACE("a bad configuration is refused and changes nothing");
    auto r = set_display_outputs_body(app, {{Role::menu, std::nullopt}, {Role::menu, dummy2}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "display-outputs/menu-twice");
    EXPECT_EQ(display_outputs().copy(), outputs);
  }

  // Hosts under pos.localhost: the test certificate names them (through its wildcard).
  ASSERT_TRUE(main->navigate(tenant.base_url("tienda.pos.localhost") + "/ventas?turno=1#caja"));
  // Served, so the certificate was accepted.
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& r : tenant.requests())
          if (r.value("path", "") == "/ventas") return true;
        return false;
      },
      kEventLimit));
  ASSERT_TRUE(wait_for(
      [&] { return main->url().value_or("").starts_with("https://") && main->loaded().value_or(false); },
      kEventLimit));
  // Window "main" has the focus, which the screens must leave with it.
  std::vector<std::string> main_ids;
  std::string active;
  ASSERT_TRUE(wait_for(
      [&] {
        main_ids = x_windows("Tendalo");
        active = run({"xdotool", "getactivewindow"});
        return main_ids.size() == 1 && active == main_ids[0];
      },
      kEventLimit))
      << "window main never had the focus: " << testing::PrintToString(main_ids) << ", active " << active;
  const std::string site = tenant.base_url("tienda.pos.localhost");

  std::string customer_id, menu_id;
  {
    SCOPED_TRACE("customer full screen on the chosen monitor, menu on the other free one, focus stays");
    const std::string focused = run({"xdotool", "getactivewindow"});
    EXPECT_FALSE(focused.empty());
    auto r = set_display_outputs_body(app, outputs);
    ASSERT_TRUE(r) << r.error();
    auto customer = app.window("customer");
    auto menu = app.window("menu");
    ASSERT_TRUE(customer && menu) << "main at " << main->url().value_or("?") << ", monitors "
                                  << list_monitors_body(app).value_or(Json()).dump();
    EXPECT_EQ(customer->url().value_or(""), site + "/pantalla-cliente");
    EXPECT_EQ(menu->url().value_or(""), site + "/pantalla-cliente?output=menu");
    auto c = wait_full_screen("Pantalla del cliente", {3200, 0, 1024, 768});
    auto m = wait_full_screen("Pantalla de menú", {1920, 0, 1280, 1024});
    ASSERT_TRUE(c) << "customer window not full screen on DUMMY2";
    ASSERT_TRUE(m) << "menu window not full screen on DUMMY1";
    customer_id = *c;
    menu_id = *m;
    EXPECT_EQ(role_window_keys().get(Role::customer), dummy2);
    EXPECT_EQ(role_window_keys().get(Role::menu), key_of(*listed, 1));
    EXPECT_EQ(run({"xdotool", "getactivewindow"}), focused);
    // The pages themselves are shown (the site's certificate was accepted).
    EXPECT_TRUE(wait_for(
        [] {
          return screen_pixels({{4200, 740}, {3170, 1000}}) ==
                 std::vector<std::string>{kCustomerRgb, kMenuRgb};
        },
        kEventLimit))
        << "the role pages are not painted";
    screenshot("1-roles");
  }
  {
    SCOPED_TRACE("the same call again keeps both windows");
    ASSERT_TRUE(set_display_outputs_body(app, outputs));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(x_windows("Pantalla del cliente"), std::vector<std::string>{customer_id});
    EXPECT_EQ(x_windows("Pantalla de menú"), std::vector<std::string>{menu_id});
  }

  auto watchdog = std::make_shared<std::atomic<pid_t>>(0);
  std::thread([app, watchdog] {
    *watchdog = ::gettid();
    display_watchdog(app);
  }).detach();

  {
    SCOPED_TRACE("a customer window closed by hand is back within five seconds");
    ASSERT_TRUE(wait_for([&] { return *watchdog != 0; }, kEventLimit));
    ASSERT_EQ(run({"python3", (kSource / "tests/integration/display/close_window.py").string(), customer_id}),
              "");
    // The watchdog may build the replacement between two looks: wait for this window to be gone.
    ASSERT_TRUE(wait_for(
        [&] {
          auto ids = x_windows("Pantalla del cliente");
          return std::ranges::find(ids, customer_id) == ids.end();
        },
        kEventLimit))
        << "the window did not close";
    // The watchdog's next pass, within its five-second period, builds the window anew; the pass
    // runs on its thread and the main thread, which a loaded machine keeps waiting for a processor.
    const auto shell_threads = {::getpid(), watchdog->load()};
    const auto closed_at = std::chrono::steady_clock::now();
    const auto waited_before = waited_for_processor(shell_threads);
    ASSERT_TRUE(wait_for([&] { return app.window("customer").has_value(); }, kEventLimit))
        << "not built again";
    const auto took = std::chrono::steady_clock::now() - closed_at;
    const auto waited = waited_for_processor(shell_threads) - waited_before;
    EXPECT_LE(took - waited, 5500ms) << "built again after " << took / 1ms << " ms, " << waited / 1ms
                                     << " ms of them waiting for a processor";
    auto back = wait_full_screen("Pantalla del cliente", {3200, 0, 1024, 768});
    ASSERT_TRUE(back);
    EXPECT_NE(*back, customer_id);
    customer_id = *back;
    EXPECT_EQ(x_windows("Pantalla de menú"), std::vector<std::string>{menu_id});
  }
  {
    SCOPED_TRACE("a monitor moved on the desktop keeps its role through the loose key");
    run({(kSource / "scripts/xorg-dummy").string(), "move", std::getenv("DISPLAY"), "2", "3200,256"});
    // The window is built anew on the monitor's new key (the window manager may have carried the
    // old one along already).
    ASSERT_TRUE(wait_for([&] { return role_window_keys().get(Role::customer) == "DUMMY2|1024x768|3200,256"; },
                         kEventLimit));
    auto moved = wait_full_screen("Pantalla del cliente", {3200, 256, 1024, 768});
    ASSERT_TRUE(moved) << "the customer window did not follow DUMMY2";
    // Stays put on later passes.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(x_windows("Pantalla del cliente"), std::vector<std::string>{*moved});
    EXPECT_EQ(x_windows("Pantalla de menú"), std::vector<std::string>{menu_id});
    screenshot("2-moved");
  }
  {
    SCOPED_TRACE("forgetting the tenant closes both; the watchdog reopens them at the new site");
    const std::string other = tenant.base_url("otra.pos.localhost");
    ASSERT_TRUE(main->navigate(other + "/otra"));
    ASSERT_TRUE(wait_for([&] { return main->url().value_or("").starts_with(other); }, kEventLimit));
    // A window that stays on its monitor keeps its page.
    EXPECT_EQ(app.window("customer")->url().value_or(""), site + "/pantalla-cliente");
    close_role_window(app, Role::customer);
    close_role_window(app, Role::menu);
    EXPECT_EQ(role_window_keys().get(Role::customer), std::nullopt);
    EXPECT_EQ(role_window_keys().get(Role::menu), std::nullopt);
    EXPECT_TRUE(wait_for([&] { return !app.window("customer") && !app.window("menu"); }, kEventLimit));
    ASSERT_TRUE(wait_for(
        [&] {
          auto c = app.window("customer");
          auto m = app.window("menu");
          return c && m && c->url().value_or("") == other + "/pantalla-cliente" &&
                 m->url().value_or("") == other + "/pantalla-cliente?output=menu";
        },
        kEventLimit));
    auto c = wait_full_screen("Pantalla del cliente", {3200, 256, 1024, 768});
    auto m = wait_full_screen("Pantalla de menú", {1920, 0, 1280, 1024});
    ASSERT_TRUE(c && m);
    customer_id = *c;
    menu_id = *m;
    std::this_thread::sleep_for(1s);
    screenshot("3-new-site");
  }
  {
    SCOPED_TRACE("identify_monitors numbers the monitors above the full-screen windows for three seconds");
    auto r = identify_monitors_body(app);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(app.window("identify-" + std::to_string(i))) << i;
    // Centred on each monitor: (1920-360)/2, (1080-240)/2; 1920+(1280-360)/2, (1024-240)/2; ...
    const std::vector<Geometry> want = {{780, 420, 360, 240}, {2380, 392, 360, 240}, {3532, 520, 360, 240}};
    std::vector<Geometry> seen;
    ASSERT_TRUE(wait_for(
        [&] {
          seen.clear();
          for (const auto& id : x_windows("Identificar monitor"))
            if (auto g = geometry(id)) seen.push_back(*g);
          std::ranges::sort(seen, {}, &Geometry::x);
          return seen == want;
        },
        kEventLimit))
        << "overlays: " << testing::PrintToString(seen);
    // Above the full-screen screens for as long as they live, in X's stacking order (sampled until
    // they close), and on screen: each overlay's corners show its own page once painted. Until
    // WebKit paints (under load that takes a moment) the new window still shows what lies beneath,
    // so only the painted state is looked for. Pictures are taken on the side.
    const auto customer_frame = top_level(customer_id), menu_frame = top_level(menu_id);
    std::vector<std::pair<int, int>> corners;
    for (const auto& w : want)
      for (auto [dx, dy] : {std::pair{6, 6}, {353, 6}, {6, 233}, {353, 233}})
        corners.emplace_back(w.x + dx, w.y + dy);
    std::vector<bool> painted(3, false);
    std::vector<std::future<void>> pictures;
    // The corners are looked at beside the samples, which go on meanwhile: a look is slow on a
    // loaded machine. One taken while the overlays were up shows them if they were painted.
    std::future<std::vector<std::string>> look;
    const auto judge = [&](const std::vector<std::string>& colours) {
      const bool before = painted == std::vector<bool>(3, true);
      for (std::size_t i = 0; i < 3 && colours.size() == 12; ++i)
        if (std::ranges::all_of(std::span(colours).subspan(4 * i, 4),
                                [](auto& c) { return c == kOverlayRgb; }))
          painted[i] = true;
      if (before || painted != std::vector<bool>(3, true)) return;
      // The screens are still shown around them; one picture per monitor is kept.
      EXPECT_EQ(screen_pixels({{1930, 700}, {3210, 740}}),
                (std::vector<std::string>{kMenuRgb, kCustomerRgb}));
      fs::create_directories(kArtifacts / "4-identify");
      const char* areas[] = {"1920x1080+0+0", "1280x1024+1920+0", "1024x768+3200+256"};
      for (int i = 0; i < 3; ++i)
        pictures.push_back(std::async(std::launch::async, [area = areas[i], i] {
          run({python(), (kSource / "tests/support/x_pixels.py").string(), "--png",
               (kArtifacts / "4-identify" / std::format("monitor-{}.png", i)).string(), area});
        }));
    };
    int samples = 0;
    for (;;) {
      // The order first: an overlay still listed after it was in the order when it was taken,
      // while one that closes between the two is not judged by an order that has lost it.
      const auto order = stack_order();
      const auto overlays = x_windows("Identificar monitor");
      // They close three seconds after their pages load, which a loaded machine may take up to
      // ten seconds for.
      if (overlays.empty() || std::chrono::steady_clock::now() - started >= 16s) break;
      auto at = [&](unsigned long id) { return std::ranges::find(order, id) - order.begin(); };
      for (const auto& id : overlays) {
        auto overlay = at(std::stoul(id));
        EXPECT_TRUE(overlay < at(customer_frame) && overlay < at(menu_frame))
            << "overlay " << id << " under a screen";
      }
      ++samples;
      if (look.valid() && look.wait_for(0s) == std::future_status::ready) judge(look.get());
      if (!look.valid() && overlays.size() == 3 && painted != std::vector<bool>(3, true))
        look = std::async(std::launch::async, [&corners] { return screen_pixels(corners); });
      std::this_thread::sleep_for(100ms);
    }
    if (look.valid()) judge(look.get());
    for (auto& p : pictures) p.get();
    EXPECT_GE(samples, 3);
    EXPECT_EQ(painted, std::vector<bool>(3, true));
    ASSERT_TRUE(wait_for([&] { return x_windows("Identificar monitor").empty(); }, kEventLimit));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(app.window("identify-" + std::to_string(i))) << i;
  }
  {
    SCOPED_TRACE("a burst of identify_monitors is one identification: three overlays, one closing");
    constexpr int kCalls = 300;
    std::vector<std::future<Result<Json>>> calls;
    for (int i = 0; i < kCalls; ++i) {
      auto done = std::make_shared<std::promise<Result<Json>>>();
      calls.push_back(done->get_future());
      app.spawn([app, done] { done->set_value(identify_monitors_body(app)); });
    }
    // Every overlay that shows up while the calls are answered and until the numbers are gone.
    std::set<std::string> seen;
    std::size_t most_labels = 0;
    auto overlays_up = [&] {
      for (const auto& id : x_windows("Identificar monitor")) seen.insert(id);
      auto labels = app.window_labels();
      most_labels = std::max<std::size_t>(most_labels, std::ranges::count_if(labels, [](const auto& l) {
                                            return l.starts_with("identify-");
                                          }));
      return !x_windows("Identificar monitor").empty();
    };
    for (auto& c : calls) {
      while (c.wait_for(50ms) != std::future_status::ready) overlays_up();
      auto r = c.get();
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
    }
    EXPECT_TRUE(wait_for([&] { return !overlays_up(); }, kEventLimit)) << "the overlays stayed";
    EXPECT_EQ(seen.size(), 3u) << "overlays built: " << testing::PrintToString(seen);
    EXPECT_EQ(most_labels, 3u);
    // Over: the next call puts the numbers up again.
    ASSERT_TRUE(identify_monitors_body(app));
    EXPECT_TRUE(wait_for([&] { return x_windows("Identificar monitor").size() == 3; }, kEventLimit));
    EXPECT_TRUE(wait_for([&] { return x_windows("Identificar monitor").empty(); }, kEventLimit));
  }
  {
    SCOPED_TRACE("set_customer_display(true) keeps one customer screen on the first free monitor");
    ASSERT_TRUE(set_customer_display_body(app, true));
    EXPECT_EQ(display_outputs().copy(), (std::vector<Output>{{Role::customer, std::nullopt}}));
    EXPECT_TRUE(wait_for([&] { return !app.window("menu"); }, kEventLimit));
    EXPECT_TRUE(wait_full_screen("Pantalla del cliente", {1920, 0, 1280, 1024}));
  }
  {
    SCOPED_TRACE("with window main closed nothing answers but the rejection, and windows stay");
    ASSERT_TRUE(main->close());
    ASSERT_TRUE(wait_for([&] { return !app.window("main"); }, kEventLimit));
    auto l = list_monitors_body(app);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), "La ventana principal no está abierta");
    auto i = identify_monitors_body(app);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error(), "La ventana principal no está abierta");
    ASSERT_TRUE(set_customer_display_body(app, false));
    EXPECT_TRUE(display_outputs().copy().empty());
    EXPECT_TRUE(app.window("customer"));
  }
}

TEST(DisplaysOnThreeMonitors, CommandsWatchdogAndOverlays) {
  XorgDummy x;
  ASSERT_TRUE(x.error().empty()) << x.error();
  fs::create_directories(kArtifacts);
  const test::ScratchDir scratch("kurlo-display");
  const fs::path& home = scratch.path();
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  for (const char* v : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::setenv(v, home.c_str(), 1);

  run({"xdotool", "mousemove", "100", "100"});
  test::HttpsServer tenant(routes());
  bool finished = false;
  auto result = shell::Builder()
                    .setup([&](const shell::App& app) {
                      std::thread([app, &tenant, &finished] {
                        scenario(app, tenant);
                        finished = true;
                        app.exit(0);
                      }).detach();
                    })
                    .run(config::build_context(config::asset_table()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(finished) << "the event loop ended before the steps did";
  // Before the folders the engine writes into go.
  test::end_engine_processes();
}

}  // namespace
}  // namespace kurlo::display
