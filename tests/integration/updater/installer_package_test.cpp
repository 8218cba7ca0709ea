// The release installer made by packaging/make-installer.cmake, run the way the updater runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/updater/updater.hpp"
#include "support/minisign_key.hpp"

namespace kurlo::shell::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class InstallerPackageTest : public ::testing::Test {
 protected:
  InstallerPackageTest() {
    char tmpl[] = "/tmp/kurlo-installer-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    prefix = dir / "opt" / "kurlo-pos-terminal";
    marker = dir / "started";
    fs::create_directories(dir / "stage" / "webext");
    // Stands in for the shell: records that the installer started it, and from where.
    test::write_file(dir / "stage" / "kurlo-pos-terminal", "#!/bin/sh\necho \"$0\" > '" + marker.string() +
                                                               ".tmp'\nmv '" + marker.string() + ".tmp' '" +
                                                               marker.string() + "'\n");
    fs::permissions(dir / "stage" / "kurlo-pos-terminal", fs::perms::owner_all);
    test::write_file(dir / "stage" / "webext" / "libkurlo-bridge.so", "nuevo");
    installer = dir / "out" / "kurlo-pos-terminal-0.4.0-linux-x86_64.run";
    fs::create_directories(installer.parent_path());
    int rc =
        run_shell("cmake -DKURLO_STAGE_DIR='" + (dir / "stage").string() + "' -DKURLO_INSTALLER='" +
                  installer.string() + "' -DKURLO_VERSION=0.4.0 -DKURLO_DEFAULT_PREFIX='" + prefix.string() +
                  "' -P '" KURLO_SOURCE_DIR "/packaging/make-installer.cmake' >/dev/null");
    EXPECT_EQ(rc, 0);
  }
  ~InstallerPackageTest() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string wait_for_marker() {
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
    return fs::exists(marker) ? test::read_file(marker) : "";
  }
  fs::path dir, prefix, marker, installer;
};

TEST_F(InstallerPackageTest, UpdaterStartsItPassiveItReplacesTheGivenTreeAndStartsTheNewVersionThere) {
  // An installation elsewhere than the package's default folder.
  fs::path installed = dir / "home" / "caja";
  fs::create_directories(installed / "webext");
  test::write_file(installed / "kurlo-pos-terminal", "viejo");
  test::write_file(installed / "webext" / "libkurlo-bridge.so", "viejo");
  test::write_file(installed / "obsoleto", "x");
  ::mkdir((dir / "tmp").c_str(), 0700);
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  std::string bytes = test::read_file(installer);
  auto package = PackageFile::create();
  ASSERT_TRUE(package) << package.error().text;
  ASSERT_TRUE(package->append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  ASSERT_TRUE(package->seal());
  auto launched = launch_installer(std::move(*package), "passive", installed.string());
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(launched) << launched.error().text;

  EXPECT_EQ(wait_for_marker(), (installed / "kurlo-pos-terminal").string() + "\n");
  EXPECT_EQ(test::read_file(installed / "webext" / "libkurlo-bridge.so"), "nuevo");
  EXPECT_FALSE(fs::exists(installed / "obsoleto"));
  // The new tree is an installation its own updates will replace.
  EXPECT_EQ(installation_folder((installed / "kurlo-pos-terminal").string(), "kurlo-pos-terminal"),
            installed.string());
  EXPECT_FALSE(fs::exists(prefix.parent_path())) << "nothing in the default folder";
  // No staging or old trees left beside it, and the updater's copy removed itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(installed.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(InstallerPackageTest, RefusesBadArgumentsAndForeignFoldersAndInstallsNothingWhenTheUserDeclines) {
  for (std::string args : {"--mode loud", "--mode quiet --prefix /", "--mode quiet --prefix caja"})
    EXPECT_EQ(run_shell("'" + installer.string() + "' " + args + " >/dev/null 2>&1"), 2) << args;
  EXPECT_EQ(run_shell("echo n | '" + installer.string() + "' >/dev/null 2>&1"), 1);
  EXPECT_FALSE(fs::exists(prefix));
  // A folder of other files, or a file, is never replaced.
  fs::create_directories(dir / "datos");
  test::write_file(dir / "datos" / "mio.txt", "mío");
  test::write_file(dir / "archivo", "mío");
  for (std::string target : {"datos", "archivo"}) {
    EXPECT_EQ(run_shell("'" + installer.string() + "' --mode quiet --no-start --prefix '" +
                        (dir / target).string() + "' >/dev/null 2>&1"),
              1)
        << target;
  }
  EXPECT_EQ(test::read_file(dir / "datos" / "mio.txt"), "mío");
  EXPECT_EQ(test::read_file(dir / "archivo"), "mío");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "datos"), fs::directory_iterator()), 1);
  EXPECT_EQ(run_shell("'" + installer.string() + "' --mode quiet --no-start --prefix '" +
                      (dir / "elsewhere").string() + "' > '" + (dir / "out.txt").string() + "'"),
            0);
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kurlo-pos-terminal"));
  EXPECT_EQ(test::read_file(dir / "elsewhere" / ".kurlo-installation"), "kurlo-pos-terminal\n");
  EXPECT_EQ(test::read_file(dir / "out.txt"), "") << "quiet prints nothing";
  EXPECT_FALSE(fs::exists(marker)) << "--no-start";
}

}  // namespace
}  // namespace kurlo::shell::updater
