#include "printer/terminal_use.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/unique_fd.hpp"

namespace kurlo::printer {
namespace {

// The kernel's numbers for the terminal devices that are consoles.
constexpr unsigned kVirtualConsoleMajor = 4;  // /dev/tty0 … /dev/tty63; minors from 64 are ttyS
constexpr unsigned kLastVirtualConsole = 63;
constexpr unsigned kAuxTerminalMajor = 5;  // /dev/tty 5:0, /dev/console 5:1
constexpr unsigned kCurrentTerminalMinor = 0;
constexpr unsigned kConsoleMinor = 1;

bool is_console(dev_t device) {
  const unsigned maj = major(device), min = minor(device);
  if (maj == kVirtualConsoleMajor) return min <= kLastVirtualConsole;
  return maj == kAuxTerminalMajor && (min == kCurrentTerminalMinor || min == kConsoleMinor);
}

// The tty_nr field of /proc/<pid>/stat in the kernel's own encoding of a device number: minor bits
// 0-7 and 20-31, major bits 8-19.
dev_t decode_tty_nr(std::uint32_t nr) {
  return makedev((nr >> 8) & 0xfff, (nr & 0xff) | ((nr >> 12) & 0xfff00));
}

// The controlling terminal named in a process's stat line, or 0. The command name in parentheses
// may hold anything, spaces and parentheses included, so the fields are counted from its last ')'.
dev_t controlling_terminal(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::string_view rest = stat.substr(close + 1);
  // state, ppid, pgrp, session, then tty_nr
  for (int field = 0; field < 5; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return 0;
    if (field == 4) {
      long long nr = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), nr);
      if (ec != std::errc() || ptr != value.data() + value.size()) return 0;
      return nr == 0 ? 0 : decode_tty_nr(static_cast<std::uint32_t>(nr));
    }
    if (end == std::string_view::npos) return 0;
    rest.remove_prefix(end);
  }
  return 0;
}

bool all_digits(const char* name) {
  if (!*name) return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

Result<TerminalUse> terminal_use(dev_t device, const std::filesystem::path& proc_root) {
  if (is_console(device)) return TerminalUse::kConsole;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(proc_root.c_str()));
  if (!dir) return fail(std::strerror(errno));
  const int root = ::dirfd(dir.get());
  char line[1024];
  for (errno = 0; const dirent* entry = ::readdir(dir.get()); errno = 0) {
    if (!all_digits(entry->d_name)) continue;
    // A process that ends meanwhile has no terminal any more.
    UniqueFd stat(::openat(root, (std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat) continue;
    const ssize_t n = ::read(stat.get(), line, sizeof line);
    if (n <= 0) continue;
    if (controlling_terminal({line, std::size_t(n)}) == device) return TerminalUse::kControlling;
  }
  if (errno != 0) return fail(std::strerror(errno));
  return TerminalUse::kFree;
}

}  // namespace kurlo::printer
