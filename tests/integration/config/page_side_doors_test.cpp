// What the engine would do on its own for any frame, decided by the shell: downloads are cancelled
// in every frame (also frames the permission table refuses) and write nothing; no page makes the
// shell build a window; links that open a new window go through the opener's checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "builtin_page.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

namespace fs = std::filesystem;

// Every regular file below `root`.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads never throw: a root that does not exist, or the first error met while
  // walking, ends the loop, so only the files listed up to then are returned.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

// Splits on line breaks and keeps whole matching lines, so callers can match by prefix and still
// compare full lines; for "a: x\nb\na: y" and prefix "a: " it gives {"a: x", "a: y"}.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

// A private home whose download folder exists, as on a desktop; the engine's default would save there.
struct PrivateHome {
  PrivateHome() {
    // A writable array because mkdtemp rewrites the six X's in place with the name of the
    // directory it creates.
    char tmpl[] = "/tmp/kurlo-side-doors-XXXXXX";
    if (mkdtemp(tmpl)) root = tmpl;
    fs::create_directories(root / "home/Descargas");
    fs::create_directories(root / "config");
    // The user-dirs file names $HOME/Descargas as the download folder; with HOME and
    // XDG_CONFIG_HOME from env() pointing here, a default save would land under root/home, which
    // the tests list afterwards.
    std::ofstream(root / "config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n";
  }
  // The error_code form of remove_all keeps a failed removal from throwing out of the destructor.
  ~PrivateHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Handed to the page's process through PageOptions::env; a test that needs more variables
  // appends to this list.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", (root / "home").string()}, {"XDG_CONFIG_HOME", (root / "config").string()}};
  }
  fs::path root;
};

// Served by the test's own HttpsServer under this name, so pages and frames loaded from it get the
// permission table's refusal.
constexpr const char* kRefusedHost = "tenant.localhost";

TEST(PageSideDoors, DownloadsAreCancelledInEveryFrameAndWriteNothing) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  PrivateHome home;
  const Json attachment = {{"Content-Type", "application/octet-stream"},
                           {"Content-Disposition", "attachment; filename=\".xsessionrc\""}};
  // A host the permission table refuses, framed by the tenant page.
  HttpsServer other(Json{
      {"routes",
       Json::array({
           Json{{"path", "/adjunto"}, {"headers", attachment}, {"body", std::string(1 << 20, 'x')}},
           Json{{"path", "/sin-fin"},
                {"headers",
                 {{"Content-Type", "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=\"x.desktop\""}}},
                {"zeros", true}},
           Json{{"path", "/marco"},
                {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                {"body",
                 "<!doctype html><iframe src=\"/sin-fin\"></iframe><script>const a = "
                 "document.createElement('a'); a.href = URL.createObjectURL(new Blob(['x'])); a.download = "
                 "'.bash_login'; document.body.append(a); a.click();</script>"}},
       })}});
  // Every address the refused site serves starts with this base; it is also the prefix of blob
  // URLs made in its frames.
  const std::string base = other.base_url(kRefusedHost);
  PageOptions options;
  options.env = home.env();
  // Braces meant for the script are doubled for std::format, and {0} is replaced by base at both
  // places it appears.
  options.after = std::format(R"(
    const click = (href, name) => {{
      const a = document.createElement('a');
      a.href = href;
      a.download = name;
      document.body.append(a);
      a.click();
    }};
    for (const path of ['/adjunto', '/marco']) {{
      const frame = document.createElement('iframe');
      frame.src = '{0}' + path;
      document.body.append(frame);
    }}
    // Each one a navigation of the page's frame: one at a time, or the second cancels the first.
    click(URL.createObjectURL(new Blob(['echo hola'])), '.xsessionrc');
    await new Promise(r => setTimeout(r, 500));
    click('data:text/plain,hola', 'x.desktop');
    // A navigation of the top frame stops the loads of its frames: it comes once they have answered.
    await new Promise(r => setTimeout(r, 3000));
    // The top frame itself: an answer that cannot be shown leaves the page where it is.
    location.href = '{0}/adjunto';
    await new Promise(r => setTimeout(r, 4000));
    return {{name: await call('builtin:app|name', {{}}), at: location.href}};
  )",
                              base);
  // Stderr is captured across the whole run because the shell reports each cancelled download
  // there, and those lines are the only trace left of attempts that write nothing.
  testing::internal::CaptureStderr();
  auto run = run_page({}, options);
  const std::string err = testing::internal::GetCapturedStderr();
  // value() gives null when the report lacks the key, so a missing report fails the comparison
  // instead of throwing.
  EXPECT_EQ(run.extra.value("name", Json()), Json::parse(R"({"ok":"Tendalo"})")) << run.extra.dump();
  // The top-level navigation to the attachment did not move the page: its address is still the one
  // it was loaded at.
  EXPECT_EQ(run.extra.value("at", ""), run.page_url);
  EXPECT_EQ(files_under(home.root / "home"), std::vector<std::string>{});
  // One line per attempt: the blob and data links of the page and of the refused frame, the
  // refused frame's attachment and endless stream, and the same attachment as the top document.
  const std::string page_origin = run.page_url.substr(0, run.page_url.find("/pos"));
  // Six attempts: /adjunto from its frame and again as the top document, /sin-fin from /marco's
  // frame, the blob links of the refused frame and of the page, and the data link. page_origin is
  // page_url cut before "/pos". Blob URLs end in a generated id, so only their prefix is known.
  const std::vector<std::string> wanted = {
      base + "/adjunto",    base + "/adjunto",           base + "/sin-fin",
      "blob:" + base + "/", "blob:" + page_origin + "/", "data:text/plain,hola",
  };
  // Each wanted entry takes one matching line out of `left`, so a line counts only once: base +
  // "/adjunto" is wanted twice and needs two lines, and a single such line fails the second
  // lookup.
  auto left = lines_starting(err, "descarga rechazada: ");
  for (const auto& w : wanted) {
    auto it = std::ranges::find_if(
        left, [&](const std::string& l) { return l.starts_with("descarga rechazada: " + w); });
    EXPECT_NE(it, left.end()) << "no line for " << w << " in:\n" << err;
    if (it != left.end()) left.erase(it);
  }
  // Any line still here is a refused download the list does not expect, such as a third /adjunto.
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A frame that asks for an address on an admitted origin, which then never becomes its document (a
// download, a 204 answer, a server that has not answered yet), still shows its own document and is
// judged by it.
TEST(PageSideDoors, AFrameIsJudgedByTheDocumentItShowsNotByAnAddressItAskedFor) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  PrivateHome home;
  // The frame runs on the refused host; it asks for its standing, sends itself to an address on
  // the top page's origin, waits 1.5 s, and reports both answers and its own path, which stays
  // /marco when no new document replaced it.
  const std::string frame = R"(<!doctype html><p>marco</p><script>
    const q = new URLSearchParams(location.search);
    const name = () => window.__KURLO_DESKTOP__.core.invoke('builtin:app|name', {})
      .then(v => ({ok: v}), e => ({err: String(e)}));
    (async () => {
      const before = await name();
      location.href = q.get('base') + q.get('to');
      await new Promise(r => setTimeout(r, 1500));
      parent.postMessage({to: q.get('to'), before, after: await name(), still: location.pathname}, '*');
    })();
  </script>)";
  // Only /marco is served here; the addresses the frames ask for come from the tenant routes
  // below.
  HttpsServer other(Json{
      {"routes", Json::array({Json{
                     {"path", "/marco"}, {"headers", {{"Content-Type", "text/html"}}}, {"body", frame}}})}});
  PageOptions options;
  options.env = home.env();
  // On the admitted tenant site.
  options.routes = Json::array({
      Json{{"path", "/adjunto"},
           {"headers", {{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment"}}},
           {"body", "x"}},
      Json{{"path", "/vacio"}, {"status", 204}},
      Json{{"path", "/lento"},
           {"headers", {{"Content-Type", "text/html"}}},
           {"body", "<p>lento</p>"},
           {"head_delay", 5}},
  });
  // Frames are added one at a time; the listener is added before the frame so its message is not
  // missed, and it takes only a message whose `to` matches, so an earlier frame's late report is
  // not counted for the next.
  options.after = std::format(R"(
    const results = [await call('builtin:app|name', {{}})];
    for (const to of ['/adjunto', '/vacio', '/lento']) {{
      const frame = document.createElement('iframe');
      frame.src = '{0}/marco?base=' + encodeURIComponent(location.origin) + '&to=' + encodeURIComponent(to);
      const got = new Promise(r => window.addEventListener('message', e => {{ if (e.data.to === to) r(e.data); }}));
      document.body.append(frame);
      results.push(await got);
    }}
    return results;
  )",
                              other.base_url(kRefusedHost));
  auto run = run_page({}, options);
  const Json refused = {{"err", "Command builtin:app|name not allowed by ACL"}};
  // Asserted before indexing so a short report stops the test instead of reading past the end.
  ASSERT_EQ(run.extra.size(), 4u) << run.extra.dump();
  EXPECT_EQ(run.extra[0], Json::parse(R"({"ok":"Tendalo"})"));
  // Entries 1 to 3 are the frames for /adjunto, /vacio and /lento in that order; each must be
  // refused before and after and still show /marco.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(run.extra[i].value("before", Json()), refused) << run.extra[i].dump();
    EXPECT_EQ(run.extra[i].value("after", Json()), refused) << run.extra[i].dump();
    EXPECT_EQ(run.extra[i].value("still", ""), "/marco") << run.extra[i].dump();
  }
}

// A left click in the middle of the page's window, from outside (xdotool), as a person's would be.
int click_page() {
  // Goes through the X server rather than script, so the engine sees a real user gesture; the
  // point 400,300 is where the tests' full-window elements lie.
  return run_command({"/bin/sh", "-c",
                      "id=$(xdotool search --onlyvisible --name '^Built-in commands$' | head -n1) && "
                      "xdotool mousemove --window \"$id\" 400 300 click 1"});
}

// The desktop's default handler for https and mailto addresses, a private one that records them.
struct RecordingHandler {
  // Builds a handler script, a desktop entry that runs it with %u, and a mimeapps.list making it
  // the default for https and mailto; root/config must already exist, so the PrivateHome is built
  // first, and XDG_DATA_HOME must point to root/data.
  explicit RecordingHandler(const fs::path& root) : log(root / "opened") {
    fs::create_directories(root / "data/applications");
    const fs::path script = root / "handler.sh";
    // printf writes each argument on a line of its own, appended to the log whose path is put
    // inside single quotes.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    // owner_all replaces the mode with read, write and execute for the owner, which makes the
    // script runnable.
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(root / "data/applications/kurlo-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kurlo test opener\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kurlo-test-opener.desktop\n"
        << "x-scheme-handler/mailto=kurlo-test-opener.desktop\n";
  }
  // Before anything is opened the log does not exist; the stream then fails and the list is empty.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path log;
};

TEST(PageSideDoors, NewWindowRequestsBuildNoWindowAndLinksGoThroughTheOpenersChecks) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  PrivateHome home;
  RecordingHandler handler(home.root);
  // A frame the permission table refuses may not send the top document elsewhere by itself (the
  // engine refuses a frame of another site that nobody clicked); clicked, it sends it to its own
  // site. That page, now on top, tries a mail link that attaches a file and the pairing page's
  // "forget" address, then reports where it is (the harness takes a report from any page).
  const std::string frame = R"(<!doctype html><body style="margin:0;height:100vh"><script>
    try { top.location = '/malo'; parent.postMessage('navigated', '*'); } catch (e) { parent.postMessage(e.name, '*'); }
    document.body.onclick = () => { top.location = '/malo'; };
  </script>)";
  // Reached only when the clicked frame sends the top document here; from the top it tries a mail
  // link with an attachment and the pairing page's forget address, then reports its path and its
  // own refused call, and that report ends the run.
  const std::string evil = R"(<!doctype html><p>malo</p><script>
    const api = window.__KURLO_DESKTOP__.core;
    const wait = (ms) => new Promise(r => setTimeout(r, ms));
    (async () => {
      location.href = 'mailto:a@b.example?attach=/etc/shadow';
      await wait(700);
      location.href = 'kurlo://pos.localhost/#olvidar';
      await wait(1500);
      const name = await api.invoke('builtin:app|name', {}).then(v => ({ok: v}), e => ({err: String(e)}));
      await api.invoke('test:report', {answers: [], extra: {at: location.pathname, name}});
    })();
  </script>)";
  HttpsServer other(Json{
      {"routes", Json::array({
                     Json{{"path", "/marco"}, {"headers", {{"Content-Type", "text/html"}}}, {"body", frame}},
                     Json{{"path", "/malo"}, {"headers", {{"Content-Type", "text/html"}}}, {"body", evil}},
                 })}});
  PageOptions options;
  options.env = home.env();
  options.env.emplace_back("XDG_DATA_HOME", (home.root / "data").string());
  // Each click runs on its own thread so on_step returns at once and the page's following wait
  // covers the click; the futures are joined after the run.
  std::vector<std::future<int>> clicks;
  Json popups;
  // Steps come from the page's test:step calls: "click" asks for an outside click, "popups" hands
  // over the new-window results for checking once the run is over.
  options.on_step = [&](const shell::App&, const Json& step) {
    if (step.contains("click")) clicks.push_back(std::async(std::launch::async, click_page));
    if (step.contains("popups")) popups = step["popups"];
  };
  // Each clicked element covers the whole viewport so the outside click lands on it: the attaching
  // mail link, an https link, a button that calls window.open twice, then the refused frame, which
  // first tries top.location without a click.
  options.after = std::format(R"(
    const wait = (ms) => new Promise(r => setTimeout(r, ms));
    const cover = (el) => {{
      el.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:9';
      document.body.append(el);
      return el;
    }};
    const link = cover(document.createElement('a'));
    link.target = '_blank';
    link.href = 'mailto:a@b.example?attach=/etc/passwd';
    await api.core.invoke('test:step', {{click: true}});
    await wait(1500);
    link.href = 'https://tienda.example.localhost/enlace';
    await api.core.invoke('test:step', {{click: true}});
    await wait(1500);
    link.remove();
    const opens = [];
    const button = cover(document.createElement('div'));
    button.onclick = () => {{
      opens.push(String(window.open('https://tienda.example.localhost/ventana')));
      opens.push(String(window.open('')));
    }};
    await api.core.invoke('test:step', {{click: true}});
    await wait(1500);
    button.remove();
    const windows = await call('builtin:window|list', {{}});
    const f = document.createElement('iframe');
    f.src = '{0}/marco';
    const unprompted = new Promise(r => window.addEventListener('message', e => r(e.data)));
    cover(f);
    await api.core.invoke('test:step', {{popups: {{opens, windows, unprompted: await unprompted}}}});
    await api.core.invoke('test:step', {{click: true}});
    await wait(10000);
    return 'the frame did not send the page away';
  )",
                              other.base_url(kRefusedHost));
  testing::internal::CaptureStderr();
  auto run = run_page({}, options);
  const std::string err = testing::internal::GetCapturedStderr();
  // get() waits for every click to finish and checks that each command exited with 0.
  for (auto& c : clicks) EXPECT_EQ(c.get(), 0);
  EXPECT_EQ(clicks.size(), 4u);
  // Both window.open calls answered null, the window list still holds only main, and the frame's
  // unclicked top navigation threw SecurityError.
  EXPECT_EQ(
      popups,
      Json::parse(R"({"opens":["null","null"],"windows":{"ok":["main"]},"unprompted":"SecurityError"})"))
      << err;
  // extra is the report sent from /malo, not the after script's return, which only a missed report
  // would leave.
  EXPECT_EQ(run.extra,
            Json::parse(R"({"at":"/malo","name":{"err":"Command builtin:app|name not allowed by ACL"}})"))
      << err;
  // The handler saw only the https link; neither mail link reached it.
  EXPECT_EQ(handler.opened(), std::vector<std::string>{"https://tienda.example.localhost/enlace"});
  EXPECT_EQ(
      lines_starting(err, "no se pudo abrir mailto:"),
      std::vector<std::string>{"no se pudo abrir mailto:a@b.example?attach=/etc/passwd: "
                               "`mailto:a@b.example?attach=/etc/passwd` asks the mail program to attach "
                               "a file (`attach`): such mail links are not opened"});
  const std::string evil_at = other.base_url(kRefusedHost) + "/malo";
  // The two attempts of the page at /malo, in the order it made them, each refused before leaving
  // the shell.
  EXPECT_EQ(lines_starting(err, "navegación rechazada: "),
            (std::vector<std::string>{
                "navegación rechazada: " + evil_at + " no puede abrir mailto:a@b.example?attach=/etc/shadow",
                "navegación rechazada: " + evil_at + " no puede abrir kurlo://pos.localhost/#olvidar"}));
  // Checked after the run: nothing was written anywhere under the private home.
  EXPECT_EQ(files_under(home.root / "home"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kurlo::test
