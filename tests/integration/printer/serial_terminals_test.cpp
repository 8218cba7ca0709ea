// A serial target that is somebody's terminal (a virtual console, or the controlling terminal of a
// running program) is refused and left exactly as it was; pseudo-terminals that no program has as its
// terminal, the virtual serial ports that socat makes, still print.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "printer/printer.hpp"
#include "support/pty_pair.hpp"
#include "support/session_terminal.hpp"

// Declared by hand so that termios2 and TCGETS2 come from the kernel headers alone; the C linkage
// binds it to the C library's ioctl.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace kurlo::printer {
namespace {

namespace fs = std::filesystem;

// What the page sent: escape sequences that clear the screen and retitle the window, and
// a command line.
const std::vector<std::uint8_t> kHostileBytes = {0x1B, '[', '2', 'J', 0x1B, ']', '0', ';', 'x', 0x07,
                                                 'r',  'm', ' ', '-', 'r',  'f', ' ', '~', '\n'};

// The refusal text for a port that is a running program's controlling terminal; it repeats both
// the port as given and the baud, so each case checks that its own spelling is echoed back.
std::string refused_as_terminal(const std::string& port, unsigned baud) {
  return "No se pudo abrir el puerto " + port + " a " + std::to_string(baud) +
         " baudios: es la terminal interactiva de un programa en marcha, no un puerto serie";
}

// The refusal text for a virtual console, in the same shape as the terminal refusal, so only the
// reason at the end tells the two apart.
std::string refused_as_console(const std::string& port, unsigned baud) {
  return "No se pudo abrir el puerto " + port + " a " + std::to_string(baud) +
         " baudios: es una consola virtual, no un puerto serie";
}

// A scratch directory with a unique name, used to hold symbolic links with serial-looking names;
// the directory and everything in it are removed when the object goes.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable, and path_ is
    // set only once the call has succeeded.
    std::string t = (fs::temp_directory_path() / "kurlo-terminals-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The line settings of a console, where this process may read them (termios2 as bytes).
std::optional<std::vector<std::uint8_t>> console_settings(const std::string& path) {
  // O_NOCTTY keeps this open from making the console this process's controlling terminal, and
  // O_NONBLOCK keeps it from waiting on the line.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // A console this process may not open gives nullopt, and the caller then checks only the
  // refusal, not the settings.
  if (fd < 0) return std::nullopt;
  termios2 t{};
  // TCGETS2 fills the termios2 form of the settings, which also carries the separate input and
  // output speeds.
  const bool read = ioctl(fd, TCGETS2, &t) == 0;
  ::close(fd);
  if (!read) return std::nullopt;
  // The settings are compared as raw bytes, so a change to any field, baud included, makes the
  // before and after values differ.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&t);
  return std::vector<std::uint8_t>(bytes, bytes + sizeof t);
}

TEST(SerialTerminals, ARunningProgramsTerminalIsRefusedByEveryNameAndLeftAsItWas) {
  test::SessionTerminal terminal;
  TempDir dir;
  const fs::path link = dir.path() / "ttyUSB0";
  // The link gives the terminal a name that looks like a USB serial port, so the refusal has to
  // come from the device behind the name, not from the name.
  fs::create_symlink(terminal.path(), link);
  // Empty before any send, so an empty output at the end shows that no byte got through.
  ASSERT_TRUE(terminal.output().empty());

  // Three spellings of one device; the /dev/fd path reaches it through a descriptor this process
  // already holds open.
  const struct {
    const char* name;
    std::string port;
  } cases[] = {
      {"its device", terminal.path()},
      {"a symbolic link that looks like a USB port", link.string()},
      {"a descriptor of this process", "/dev/fd/" + std::to_string(terminal.descriptor())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken per case, so each spelling is judged against the settings it found.
    const auto before = terminal.settings();
    ASSERT_FALSE(before.empty());
    // One very slow baud and one common baud; each must be refused with its own baud in the text,
    // before any line setting is applied.
    for (unsigned baud : {50u, 9600u}) {
      auto sent = send_serial(c.port, baud, kHostileBytes);
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), refused_as_terminal(c.port, baud));
    }
    // The print command has to pass the transport's refusal on word for word rather than wrap it
    // in a text of its own.
    auto printed = print_raw_body({PrinterTarget::Serial{c.port, 50}}, kHostileBytes);
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error(), refused_as_terminal(c.port, 50));
    // Compared only after all three attempts, so a setting changed by any of them shows up here.
    EXPECT_EQ(terminal.settings(), before) << "no line setting changed";
    EXPECT_TRUE(terminal.output().empty()) << "nothing was written";
  }
}

// Every console spelling, a link to one included, is refused with the console text; paths that do
// not exist on this machine are skipped.
TEST(SerialTerminals, ConsolesAreRefusedByEveryName) {
  TempDir dir;
  // A link with a serial-port name that points at the system console.
  fs::create_symlink("/dev/console", dir.path() / "ttyS9");
  std::vector<std::string> ports = {"/dev/tty",  "/dev/console", "/dev/tty0",
                                    "/dev/tty1", "/dev/tty63",   (dir.path() / "ttyS9").string()};
  int tried = 0;
  for (const auto& port : ports) {
    struct stat st {};
    // stat follows the link, so the link is tried only when its target exists.
    if (::stat(port.c_str(), &st) != 0) continue;  // not on this machine
    SCOPED_TRACE(port);
    ++tried;
    // nullopt when the console cannot be read, in which case only the refusal is checked.
    const auto before = console_settings(port);
    auto sent = send_serial(port, 50, kHostileBytes);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), refused_as_console(port, 50));
    if (before) {
      EXPECT_EQ(console_settings(port), before) << "no line setting changed";
    }
  }
  // At least two of the listed paths must have been tried, or the test has checked nothing.
  EXPECT_GE(tried, 2) << "/dev/tty and /dev/console are on every system";
}

// Pseudo-terminals that are no program's controlling terminal are opened and written like any
// serial port.
TEST(SerialTerminals, PseudoTerminalsThatAreNobodysTerminalPrint) {
  {
    SCOPED_TRACE("a virtual serial port made by socat");
    test::PtyPair pty;
    // The bytes go to one end of the pair and are read back from the other.
    ASSERT_TRUE(send_serial(pty.a(), 9600, kHostileBytes));
    EXPECT_EQ(pty.read_b(kHostileBytes.size()), kHostileBytes);
  }
  {
    SCOPED_TRACE("a terminal whose session has ended");
    test::SessionTerminal terminal;
    // Once the session ends, the device is no longer a controlling terminal, so the same kind of
    // device that was refused above now prints.
    terminal.end_session();
    auto sent = send_serial(terminal.path(), 115200, kHostileBytes);
    ASSERT_TRUE(sent) << sent.error();
    // Output equal to the input shows the bytes arrive unchanged, escape sequences and newline
    // included.
    EXPECT_EQ(terminal.output(), kHostileBytes);
  }
}

}  // namespace
}  // namespace kurlo::printer
