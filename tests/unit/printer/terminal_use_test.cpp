// Which terminal devices are somebody's terminal, judged by device number against a process table.
#include "printer/terminal_use.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kurlo::printer {
namespace {

namespace fs = std::filesystem;

// The kernel's encoding of a device number in /proc/<pid>/stat's tty_nr field.
std::uint32_t tty_nr(unsigned major_number, unsigned minor_number) {
  return (minor_number & 0xff) | (major_number << 8) | ((minor_number & ~0xffu) << 12);
}

class ProcessTable : public ::testing::Test {
 protected:
  ProcessTable() {
    std::string t = (fs::temp_directory_path() / "kurlo-proc-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~ProcessTable() override { fs::remove_all(root); }
  void process(const std::string& pid, const std::string& stat) {
    fs::create_directories(root / pid);
    std::ofstream(root / pid / "stat") << stat;
  }
  fs::path root;
};

TEST_F(ProcessTable, ConsolesAndControllingTerminalsAreTold) {
  process("1", "1 (init) S 0 1 1 0 -1 4194560 0 0");
  // A command name may hold spaces and parentheses; pts/300 needs the minor's high bits.
  process("4242", "4242 (a) b (c) S 1 4242 4242 " + std::to_string(tty_nr(136, 300)) + " 4242 4194304 0");
  process("4300", "4300 (agetty) S 1 4300 4300 " + std::to_string(tty_nr(4, 65)) + " 4300 4194560 0");
  process("77", "77 (garbled");
  fs::create_directories(root / "78");  // ended while the table was read: no stat
  fs::create_directories(root / "self");
  std::ofstream(root / "self" / "stat") << "9 (x) S 1 9 9 " << tty_nr(136, 7) << " 9";

  const struct {
    const char* name;
    dev_t device;
    TerminalUse use;
  } cases[] = {
      {"/dev/tty", makedev(5, 0), TerminalUse::kConsole},
      {"/dev/console", makedev(5, 1), TerminalUse::kConsole},
      {"/dev/tty0", makedev(4, 0), TerminalUse::kConsole},
      {"/dev/tty63", makedev(4, 63), TerminalUse::kConsole},
      {"/dev/ttyS0, nobody's terminal", makedev(4, 64), TerminalUse::kFree},
      {"/dev/ttyS1, a login's terminal", makedev(4, 65), TerminalUse::kControlling},
      {"/dev/pts/300, a session's terminal", makedev(136, 300), TerminalUse::kControlling},
      {"/dev/pts/44, same low bits as pts/300", makedev(136, 44), TerminalUse::kFree},
      {"/dev/pts/7, named only by a non-process entry", makedev(136, 7), TerminalUse::kFree},
      {"/dev/ttyUSB0", makedev(188, 0), TerminalUse::kFree},
  };
  for (const auto& c : cases) {
    auto use = terminal_use(c.device, root);
    ASSERT_TRUE(use) << c.name << ": " << use.error();
    EXPECT_EQ(*use, c.use) << c.name;
  }
}

TEST_F(ProcessTable, AnUnreadableTableIsAnError) {
  auto use = terminal_use(makedev(136, 1), root / "missing");
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error(), "No such file or directory");
  // A console needs no table.
  EXPECT_EQ(terminal_use(makedev(4, 1), root / "missing"), TerminalUse::kConsole);
}

}  // namespace
}  // namespace kurlo::printer
