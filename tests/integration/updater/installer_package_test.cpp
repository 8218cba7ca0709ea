// The release installer made by packaging/make-installer.cmake, run the way the updater runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "shell/updater/updater.hpp"
#include "support/minisign_key.hpp"

namespace kurlo::shell::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One successful call from a trace of `strace -f -y`: its name and the paths it names, each made
// absolute from the folder that strace shows beside a descriptor.
struct TracedCall {
  // The system call's name as strace prints it, such as "renameat2" or "fsync".
  std::string name;
  // One entry per path-like argument, in order: a quoted string on its own, a descriptor's folder
  // joined with the quoted name after it, or the path strace shows for a bare descriptor.
  std::vector<std::string> paths;
  // The whole call after the pid, with a split call rejoined, kept so a test can look for flags
  // such as RENAME_EXCHANGE.
  std::string text;
};

// Reads the trace line by line, rejoins calls that strace split between processes, and keeps only
// calls that returned exactly 0. For example, `7 renameat2(AT_FDCWD</t>, "a", AT_FDCWD</t>, "b",
// RENAME_EXCHANGE) = 0` gives name renameat2 and paths /t/a and /t/b, and `7 fsync(3</t/f>) = 0`
// gives the single path /t/f.
std::vector<TracedCall> read_trace(const fs::path& file) {
  // With -f and -o, each line starts with the pid, which is split from the rest so halves of split
  // calls can be matched per process.
  static const std::regex line_re(R"re(^(\d+)\s+(.*)$)re");
  // Captures the name, the raw argument text and the return value; anything after the number, such
  // as an error name, is ignored.
  static const std::regex call_re(R"re(^(\w+)\((.*)\)\s+=\s+(-?\d+).*$)re");
  static const std::regex arg_re(R"re((?:\w+)?<([^>]*)>(?:,\s*"([^"]*)")?|"([^"]*)")re");
  std::vector<TracedCall> calls;
  std::map<std::string, std::string> unfinished;  // by process: the first half of a split call
  std::ifstream in(file);
  for (std::string raw; std::getline(in, raw);) {
    std::smatch m;
    if (!std::regex_match(raw, m, line_re)) continue;
    const std::string pid = m[1];
    std::string text = m[2];
    // The first half of an interrupted call is stored under its pid until that process's "resumed"
    // line arrives.
    if (const auto cut = text.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[pid] = text.substr(0, cut);
      continue;
    }
    // A resumed line such as `<... rename resumed>, "b") = 0` has its text after " resumed>" (9
    // characters) appended to the stored half; a resumed line with no stored half is dropped.
    if (text.starts_with("<... ")) {
      const auto resumed = text.find(" resumed>");
      if (resumed == std::string::npos || !unfinished.contains(pid)) continue;
      text = unfinished[pid] + text.substr(resumed + 9);
      unfinished.erase(pid);
    }
    // Failed calls, such as -1 ENOENT, are skipped, so only changes that really happened are
    // checked.
    if (!std::regex_match(text, m, call_re) || m[3] != "0") continue;
    TracedCall call{m[1], {}, text};
    const std::string args = m[2];
    for (auto it = std::sregex_iterator(args.begin(), args.end(), arg_re); it != std::sregex_iterator();
         ++it) {
      const auto& a = *it;
      // Group 3 is a quoted string standing alone, such as the argument of rename or rmdir.
      if (a[3].matched) {
        call.paths.push_back(a[3]);
      } else if (a[2].matched) {
        const std::string name = a[2];
        // A relative name is joined to the folder of the descriptor before it, while an absolute
        // name ignores that folder, as the kernel does.
        call.paths.push_back(name.starts_with("/") ? name : (fs::path(a[1].str()) / name).string());
      } else {
        // A descriptor with no name after it stands for the path strace shows for it.
        call.paths.push_back(a[1]);
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Only whole path components match: with folder /a/b, "/a/b/c" is under it, but "/a/bc" is not.
bool is_under(const std::string& path, const fs::path& folder) {
  const std::string f = folder.string();
  return path == f || path.starts_with(f + "/");
}

// Returns the shell's exit code, or -1 when the shell did not exit normally, such as when a signal
// killed it.
int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test builds a fresh installer from a small stage tree, in its own temporary folder.
class InstallerPackageTest : public ::testing::Test {
 protected:
  InstallerPackageTest() {
    char tmpl[] = "/tmp/kurlo-installer-test-XXXXXX";
    // Every path the test uses lives under this folder, which the destructor removes.
    dir = ::mkdtemp(tmpl);
    prefix = dir / "opt" / "kurlo-pos-terminal";
    // The file the stub shell writes when the installer starts it.
    marker = dir / "started";
    fs::create_directories(dir / "stage" / "webext");
    // Stands in for the shell: records that the installer started it, and from where.
    test::write_file(dir / "stage" / "kurlo-pos-terminal", "#!/bin/sh\necho \"$0\" > '" + marker.string() +
                                                               ".tmp'\nmv '" + marker.string() + ".tmp' '" +
                                                               marker.string() + "'\n");
    // The installer runs the stub, so the stub must be executable.
    fs::permissions(dir / "stage" / "kurlo-pos-terminal", fs::perms::owner_all);
    // The content "nuevo" marks the new tree, and the tests mark the old tree "viejo", so a check
    // of the content tells the two apart.
    test::write_file(dir / "stage" / "webext" / "libkurlo-bridge.so", "nuevo");
    installer = dir / "out" / "kurlo-pos-terminal-0.4.0-linux-x86_64.run";
    fs::create_directories(installer.parent_path());
    // cmake -P runs the packaging script in script mode, with the stage, output, version and
    // default prefix given as -D definitions.
    int rc =
        run_shell("cmake -DKURLO_STAGE_DIR='" + (dir / "stage").string() + "' -DKURLO_INSTALLER='" +
                  installer.string() + "' -DKURLO_VERSION=0.4.0 -DKURLO_DEFAULT_PREFIX='" + prefix.string() +
                  "' -P '" KURLO_SOURCE_DIR "/packaging/make-installer.cmake' >/dev/null");
    EXPECT_EQ(rc, 0);
  }
  // The error_code overload keeps cleanup from throwing out of the destructor.
  ~InstallerPackageTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The installer writes the new tree to disk before it starts the new version, which a loaded
  // machine may take long for: the limit only bounds a hang.
  std::string wait_for_marker() {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    // Returns the $0 the stub was started with, plus a newline, or "" if the stub never ran. The
    // stub writes a .tmp file and then moves it, so the marker never appears half written.
    return fs::exists(marker) ? test::read_file(marker) : "";
  }
  fs::path dir, prefix, marker, installer;
};

// An old tree that holds an extra file, "obsoleto", is handed to the installer through the
// updater; the installer must swap in the new tree in place and start the new shell from there.
TEST_F(InstallerPackageTest, UpdaterStartsItPassiveItReplacesTheGivenTreeAndStartsTheNewVersionThere) {
  // An installation elsewhere than the package's default folder.
  fs::path installed = dir / "home" / "caja";
  fs::create_directories(installed / "webext");
  test::write_file(installed / "kurlo-pos-terminal", "viejo");
  test::write_file(installed / "webext" / "libkurlo-bridge.so", "viejo");
  test::write_file(installed / "obsoleto", "x");
  ::mkdir((dir / "tmp").c_str(), 0700);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  // The installer's bytes go into a PackageFile the way a verified download fills one: create,
  // append, then seal.
  std::string bytes = test::read_file(installer);
  auto package = PackageFile::create();
  ASSERT_TRUE(package) << package.error().text;
  ASSERT_TRUE(package->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  ASSERT_TRUE(package->seal());
  // The installer is started in "passive" mode with the existing installation as its target, and
  // with TMPDIR pointed at a folder the test can check for leftovers.
  auto launched = launch_installer(std::move(*package), "passive", installed.string());
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(launched) << launched.error().text;

  // The stub reports its own path, so this proves the new version was started from the given tree
  // and not from the default prefix.
  EXPECT_EQ(wait_for_marker(), (installed / "kurlo-pos-terminal").string() + "\n");
  EXPECT_EQ(test::read_file(installed / "webext" / "libkurlo-bridge.so"), "nuevo");
  EXPECT_FALSE(fs::exists(installed / "obsoleto"));
  // The new tree is an installation its own updates will replace.
  EXPECT_EQ(installation_folder((installed / "kurlo-pos-terminal").string(), "kurlo-pos-terminal"),
            installed.string());
  // The parent of the default prefix, dir/opt, must never have been created.
  EXPECT_FALSE(fs::exists(prefix.parent_path())) << "nothing in the default folder";
  // No staging or old trees left beside it, and the updater's copy removed itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
  // The updater's copy of the installer, written under TMPDIR, must be gone.
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(InstallerPackageTest, RefusesBadArgumentsAndForeignFoldersAndInstallsNothingWhenTheUserDeclines) {
  // Each of these argument sets is refused with exit code 2: an unknown mode, the root folder, and
  // a relative prefix.
  for (std::string args : {"--mode loud", "--mode quiet --prefix /", "--mode quiet --prefix caja"})
    EXPECT_EQ(run_shell("'" + installer.string() + "' " + args + " >/dev/null 2>&1"), 2) << args;
  // Answering "n" at the prompt exits with 1 and installs nothing at the default prefix.
  EXPECT_EQ(run_shell("echo n | '" + installer.string() + "' >/dev/null 2>&1"), 1);
  EXPECT_FALSE(fs::exists(prefix));
  // A folder of other files, or a file, is never replaced.
  fs::create_directories(dir / "datos");
  test::write_file(dir / "datos" / "mio.txt", "mío");
  test::write_file(dir / "archivo", "mío");
  // A folder of someone else's files, or a plain file, is refused with exit code 1.
  for (std::string target : {"datos", "archivo"}) {
    EXPECT_EQ(run_shell("'" + installer.string() + "' --mode quiet --no-start --prefix '" +
                        (dir / target).string() + "' >/dev/null 2>&1"),
              1)
        << target;
  }
  EXPECT_EQ(test::read_file(dir / "datos" / "mio.txt"), "mío");
  EXPECT_EQ(test::read_file(dir / "archivo"), "mío");
  // The folder still holds only its one file, so nothing was added to it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "datos"), fs::directory_iterator()), 1);
  // A folder that does not exist yet is a valid target; the output is redirected to a file so the
  // test can check that quiet mode printed nothing.
  EXPECT_EQ(run_shell("'" + installer.string() + "' --mode quiet --no-start --prefix '" +
                      (dir / "elsewhere").string() + "' > '" + (dir / "out.txt").string() + "'"),
            0);
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kurlo-pos-terminal"));
  // The installer marks its tree with the package name and a newline, which is what
  // installation_folder looks for.
  EXPECT_EQ(test::read_file(dir / "elsewhere" / ".kurlo-installation"), "kurlo-pos-terminal\n");
  EXPECT_EQ(test::read_file(dir / "out.txt"), "") << "quiet prints nothing";
  EXPECT_FALSE(fs::exists(marker)) << "--no-start";
}

// A power cut at any moment leaves the complete old tree or the complete new one: every file and
// folder of the new tree is on disk before the swap, the swap before the old tree goes. Where perl
// can ask the kernel for an exchange of the two names, the installation folder is never missing;
// without perl, two renames.
struct SwapCase {
  const char* name;
  bool with_perl;
};

// Reuses the installer fixture, run once with perl and once without.
class InstallerSwapTest : public InstallerPackageTest, public ::testing::WithParamInterface<SwapCase> {};

// A folder of links to every program of the system but perl.
fs::path path_without_perl(const fs::path& folder) {
  // Earlier folders win: a name already linked is skipped, so /usr/local/bin shadows /usr/bin as
  // it would on PATH. Every name starting with "perl" is left out, and a missing folder just adds
  // nothing.
  fs::create_directories(folder);
  for (const char* bin : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(bin, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("perl") || fs::exists(fs::symlink_status(folder / name))) continue;
      fs::create_symlink(e.path(), folder / name, ec);
    }
  }
  return folder;
}

TEST_P(InstallerSwapTest, NewTreeIsOnDiskBeforeTheSwapAndTheOldTreeGoesOnlyAfterIt) {
  fs::path installed = dir / "home" / "caja";
  fs::create_directories(installed / "webext");
  test::write_file(installed / "kurlo-pos-terminal", "viejo");
  test::write_file(installed / "obsoleto", "x");
  const fs::path trace = dir / "trace.txt";
  // Without perl, PATH is replaced through env with the folder of links, so the installer must
  // fall back to two renames.
  const std::string path_env =
      GetParam().with_perl ? "" : "PATH='" + path_without_perl(dir / "bin").string() + "' ";
  // -f follows children, -y prints the paths behind descriptors, -qq and signal=none drop noise
  // lines, and tracing is limited to flushes, renames and removals.
  ASSERT_EQ(run_shell("strace -f -y -qq -e signal=none -o '" + trace.string() +
                      "' -e trace=sync,syncfs,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,rmdir "
                      "env " +
                      path_env + "'" + installer.string() + "' --mode quiet --no-start --prefix '" +
                      installed.string() + "'"),
            0);
  ASSERT_EQ(test::read_file(installed / "webext" / "libkurlo-bridge.so"), "nuevo");
  EXPECT_FALSE(fs::exists(installed / "obsoleto"));
  const auto calls = read_trace(trace);

  // The indices of every rename variant, in call order.
  std::vector<std::size_t> renames;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].name.starts_with("rename")) renames.push_back(i);
  fs::path stage, old_tree;
  std::size_t first_swap = 0, last_swap = 0;
  // With perl, the single exchange leaves the old tree under the stage's name, so stage and
  // old_tree are the same path.
  if (GetParam().with_perl) {
    ASSERT_EQ(renames.size(), 1u) << "one exchange of the two names";
    const auto& swap = calls[renames[0]];
    EXPECT_EQ(swap.name, "renameat2");
    EXPECT_NE(swap.text.find("RENAME_EXCHANGE"), std::string::npos) << swap.text;
    ASSERT_EQ(swap.paths.size(), 2u);
    stage = old_tree = swap.paths[0];
    EXPECT_EQ(swap.paths[1], installed.string());
    first_swap = last_swap = renames[0];
  } else {
    ASSERT_EQ(renames.size(), 2u) << "the old tree out of the way, the new one in its place";
    ASSERT_EQ(calls[renames[0]].paths.size(), 2u);
    ASSERT_EQ(calls[renames[1]].paths.size(), 2u);
    EXPECT_EQ(calls[renames[0]].paths[0], installed.string());
    old_tree = calls[renames[0]].paths[1];
    stage = calls[renames[1]].paths[0];
    EXPECT_EQ(calls[renames[1]].paths[1], installed.string());
    first_swap = renames[0];
    last_swap = renames[1];
  }

  // Whether `path` was flushed by a call in [from, to): by itself, or with its whole file system.
  auto flushed = [&](const fs::path& path, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& c = calls[i];
      // sync and syncfs flush whole file systems, so either one counts for any path.
      if (c.name == "sync" || c.name == "syncfs") return true;
      // fsync or fdatasync counts only when its one descriptor is this exact path.
      if ((c.name == "fsync" || c.name == "fdatasync") && c.paths.size() == 1 && c.paths[0] == path.string())
        return true;
    }
    return false;
  };
  // The empty relative path stands for the installation folder itself.
  std::vector<fs::path> entries{""};
  for (const auto& e : fs::recursive_directory_iterator(installed))
    entries.push_back(fs::relative(e.path(), installed));
  // Five entries are expected: the folder, kurlo-pos-terminal, .kurlo-installation, webext and
  // libkurlo-bridge.so.
  ASSERT_EQ(entries.size(), 5u) << "the folder, the shell, the marker, webext and its library";
  for (const auto& rel : entries)
    EXPECT_TRUE(flushed(rel.empty() ? stage : stage / rel, 0, first_swap)) << rel << " is on disk before the swap";

  // The first call after the swap that flushes the folder holding the installation; only after
  // that flush is the swap on disk.
  std::optional<std::size_t> parent_synced;
  for (std::size_t i = last_swap + 1; i < calls.size() && !parent_synced; ++i)
    if (flushed(installed.parent_path(), i, i + 1)) parent_synced = i;
  ASSERT_TRUE(parent_synced) << "the folder holding the installation is synced after the swap";

  std::size_t removals = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.name != "unlink" && c.name != "unlinkat" && c.name != "rmdir") continue;
    // For unlinkat, the last path is the descriptor's folder joined with the name, so it is the
    // full path that was removed.
    if (c.paths.empty() || !is_under(c.paths.back(), old_tree)) continue;
    ++removals;
    // Every removal from the old tree must come after the parent folder was flushed, so a power
    // cut never finds the old tree half removed with the new one not yet on disk.
    EXPECT_GT(i, *parent_synced) << c.paths.back() << " removed before the new tree was on disk";
  }
  // At least kurlo-pos-terminal, obsoleto and the folder itself, and possibly more when the old
  // tree still holds other entries.
  EXPECT_GE(removals, 3u) << "the old tree is removed: two files and its folder";
  EXPECT_FALSE(fs::exists(old_tree));
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside the installation";
}

// The third argument names each case "Exchange" or "TwoRenames" in the test output.
INSTANTIATE_TEST_SUITE_P(Swap, InstallerSwapTest,
                         ::testing::Values(SwapCase{"Exchange", true}, SwapCase{"TwoRenames", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kurlo::shell::updater
