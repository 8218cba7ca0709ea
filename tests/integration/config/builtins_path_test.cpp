// The path group: Node's POSIX path rules and the well-known folders, called by the tenant's page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "builtin_page.hpp"
#include "support/scratch_dir.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

// These are the same answer envelopes as in the open tests: a value under "ok" and a refusal
// message under "err".
Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// Prefixes the group name so each row names the full command; for example, "normalize" becomes
// "builtin:path|normalize".
CallRow path_call(std::string command, Json args, Json expected) {
  return {"builtin:path|" + command, std::move(args), std::move(expected)};
}

// The rows follow Node's edge cases: an empty path normalizes to ".", normalize keeps a trailing
// slash while resolve drops it, a later absolute segment restarts resolve, a leading dot is not an
// extension, and dirname of "//a" keeps the double slash.
TEST(BuiltinPath, FollowsNodePathRulesAndNamesTheWellKnownFolders) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // This folder serves as the page's HOME, so the home-based folders are expected to resolve
  // inside it.
  const ScratchDir scratch("kurlo-builtins-home");
  const std::filesystem::path& home = scratch.path();
  // The engine's data folder, which the display points at.
  const std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  std::filesystem::create_directories(home / ".config");
  // The file names only the documents folder, as $HOME/Documentos. So document resolves under it
  // with the given path normalized ("tickets/../z.pdf" becomes z.pdf), while video, which the file
  // does not name, is refused as unknown.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n";

  // Expected values are Node's path.posix answers for the same input.
  const std::vector<CallRow> rows = {
      path_call("normalize", {{"path", "/a//b/../c/./d/"}}, ok("/a/c/d/")),
      path_call("normalize", {{"path", ""}}, ok(".")),
      path_call("normalize", {{"path", "../../x/.."}}, ok("../..")),
      path_call("normalize", {{"path", "a/.."}}, ok(".")),
      path_call("normalize", {{"path", "./"}}, ok("./")),
      path_call("normalize", {{"path", "/.."}}, ok("/")),
      path_call("join", {{"paths", {"/a", "b/../c", "", "d"}}}, ok("/a/c/d")),
      path_call("join", {{"paths", Json::array()}}, ok(".")),
      path_call("join", {{"paths", {"a", "../../b"}}}, ok("../b")),
      path_call("resolve", {{"paths", {"/x/y", "../z", "w/"}}}, ok("/x/z/w")),
      path_call("resolve", {{"paths", {"/a", "/b", "c"}}}, ok("/b/c")),
      path_call("dirname", {{"path", "/a/b/"}}, ok("/a")),
      path_call("dirname", {{"path", "/a"}}, ok("/")),
      path_call("dirname", {{"path", "a"}}, ok(".")),
      path_call("dirname", {{"path", ""}}, ok(".")),
      path_call("dirname", {{"path", "//a"}}, ok("//")),
      path_call("extname", {{"path", "index.html"}}, ok(".html")),
      path_call("extname", {{"path", ".bashrc"}}, ok("")),
      path_call("extname", {{"path", "a.b.c"}}, ok(".c")),
      path_call("extname", {{"path", "a."}}, ok(".")),
      path_call("extname", {{"path", "/x.y/z"}}, ok("")),
      path_call("extname", {{"path", "..."}}, ok(".")),
      path_call("extname", {{"path", "a..b"}}, ok(".b")),
      path_call("basename", {{"path", "/a/b.html"}}, ok("b.html")),
      path_call("basename", {{"path", "/a/b.html"}, {"ext", ".html"}}, ok("b")),
      path_call("basename", {{"path", "/a/.html"}, {"ext", ".html"}}, ok(".html")),
      path_call("basename", {{"path", "/a/b/"}}, ok("b")),
      path_call("basename", {{"path", "/"}}, ok("")),
      path_call("is_absolute", {{"path", "/etc"}}, ok(true)),
      path_call("is_absolute", {{"path", "etc/x"}}, ok(false)),
      path_call("is_absolute", {{"path", ""}}, ok(false)),
      path_call("resolve_directory", {{"directory", "home"}}, ok(home.string())),
      path_call("resolve_directory", {{"directory", "document"}, {"path", "tickets/../z.pdf"}},
                ok((home / "Documentos/z.pdf").string())),
      path_call("resolve_directory", {{"directory", "appData"}},
                ok((data / "com.kurlo.pos-terminal").string())),
      path_call("resolve_directory", {{"directory", "appLog"}},
                ok((data / "com.kurlo.pos-terminal/logs").string())),
      path_call("resolve_directory", {{"directory", "appConfig"}},
                ok((home / ".config/com.kurlo.pos-terminal").string())),
      path_call("resolve_directory", {{"directory", "video"}},
                err("the video folder is not known on this system")),
      path_call("resolve_directory", {{"directory", "attic"}},
                err("invalid args `directory` for command `builtin:path|resolve_directory`: unknown variant "
                    "`attic`, "
                    "expected one of `appCache`, `appConfig`, `appData`, `appLocalData`, `appLog`, `audio`, "
                    "`cache`, "
                    "`config`, `data`, `desktop`, `document`, `download`, `executable`, `font`, `home`, "
                    "`localData`, "
                    "`picture`, `public`, `resource`, `runtime`, `temp`, `template`, `video`")),
      path_call(
          "join", {{"paths", "/a"}},
          err("invalid args `paths` for command `builtin:path|join`: invalid type: string \"/a\", expected a "
              "sequence")),
      path_call("join", {{"paths", {"/a", 1}}},
                err("invalid args `paths` for command `builtin:path|join`: invalid type: integer `1`, "
                    "expected a string")),
      path_call("normalize", {},
                err("invalid args `path` for command `builtin:path|normalize`: command "
                    "builtin:path|normalize missing "
                    "required key path")),
      path_call("basename", {{"path", "/a"}, {"ext", false}},
                err("invalid args `ext` for command `builtin:path|basename`: invalid type: boolean `false`, "
                    "expected a "
                    "string")),
  };
  PageOptions options;
  // HOME and XDG_CONFIG_HOME point into the scratch folder, so home and appConfig resolve there
  // and user-dirs.dirs is read from it. XDG_DATA_HOME is not set here, and the appData and appLog
  // rows expect the value read from the environment above, with logs added under appData for
  // appLog.
  options.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}};
  auto run = run_page(rows, options);
  // Each argument error comes back naming the argument and the command: an unknown folder name, a
  // string where a list is expected, a non-string element, a missing key, and a boolean ext. The
  // attic refusal lists every accepted folder name.
  expect_answers(rows, run);
}

}  // namespace
}  // namespace kurlo::test
