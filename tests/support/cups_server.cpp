/*
 * Runs a private CUPS scheduler in a fresh temp folder with its own configuration and points
 * libcups and CUPS_SERVER at its Unix socket. A capture backend writes each job's bytes into a
 * per-queue folder under `capture`. Tests add queues through lpadmin, wait with
 * wait_for_finished_job, which polls jobs() and measures scheduler progress with work_done(), then
 * read the bytes with captured(). The destructor stops cupsd, unsets the server and removes the
 * folder.
 */
#include "support/cups_server.hpp"

#include <cups/cups.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kurlo::test {
namespace fs = std::filesystem;
namespace {

// Called with no arguments, the backend prints its discovery line. For a job it takes the folder
// after the first colon of DEVICE_URI and reads the sixth argument's file or standard input. It
// writes a `.part` file and moves it into place, so captured() never sees a partial job.
constexpr const char* kCaptureBackend = R"(#!/bin/sh
# Keeps each job's bytes in the folder that the device address names.
if [ $# -eq 0 ]; then echo 'direct capture "Unknown" "Capture"'; exit 0; fi
dir=${DEVICE_URI#*:}
mkdir -p "$dir" || exit 1
tmp="$dir/.job-$1.part"
if [ $# -ge 6 ]; then cat "$6" > "$tmp"; else cat > "$tmp"; fi || exit 1
mv "$tmp" "$dir/job-$1.bin"
)";

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// The processor time, in clock ticks, that the process `pid` and its children have used so far: its
// own, its ended children's, and (through `parents`) its running descendants'.
std::uint64_t processor_ticks(pid_t pid, const std::multimap<pid_t, pid_t>& parents) {
  // The command name may itself hold spaces and parentheses, so the last ") " marks where the
  // numeric fields begin, starting at field 3.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto end = stat.rfind(") ");
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  std::uint64_t ticks = 0;
  // Fields 14 to 17 of the line: utime, stime, cutime, cstime.
  for (int i = 3; i <= 17 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  const auto [first, last] = parents.equal_range(pid);
  // Adds each running child's total recursively, through the parent-to-child map built by
  // work_done.
  for (auto it = first; it != last; ++it) ticks += processor_ticks(it->second, parents);
  return ticks;
}

bool can_connect(const std::string& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and one byte is held back, so the path always ends in a terminator.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

CupsServer::CupsServer() {
  std::string templ = (fs::temp_directory_path() / "kurlo-cups-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, which makes the folder name unique.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  // Filters run as an unprivileged user and must reach the folders.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub :
       {"etc", "etc/ppd", "cache", "state", "spool", "log", "bin", "bin/backend", "capture"})
    fs::create_directories(dir_ / sub);
  fs::create_directories(dir_ / "tmp");
  // World-writable with the sticky bit, like a system temp folder, so filters running as another
  // user can create files without removing others'.
  fs::permissions(dir_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  for (const char* sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"})
    fs::create_directory_symlink(fs::path("/usr/lib/cups") / sub, dir_ / "bin" / sub);
  // Mode 0700 makes the scheduler run the backend as root, so it can write anywhere under dir_.
  write_file(dir_ / "bin/backend/capture", kCaptureBackend, fs::perms::owner_all);
  // Listing tests need queues on these schemes; the backend only has to exist.
  for (const char* alias : {"cups-pdf", "fax"}) fs::create_symlink("capture", dir_ / "bin/backend" / alias);

  const std::string d = dir_.string();
  // The scheduler listens only on the socket inside the folder and allows everyone. Under
  // abort-job a failing backend ends its job instead of stopping the queue.
  write_file(dir_ / "etc/cupsd.conf",
             "Listen " + d +
                 "/cups.sock\n"
                 "ErrorPolicy abort-job\n"
                 "LogLevel warn\n"
                 "Browsing No\n"
                 "WebInterface No\n"
                 "DefaultAuthType None\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n",
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Every path the scheduler writes lies inside the folder. FileDevice Yes permits file-type
  // device addresses.
  write_file(dir_ / "etc/cups-files.conf",
             "ServerRoot " + d +
                 "/etc\n"
                 "CacheDir " +
                 d +
                 "/cache\n"
                 "StateDir " +
                 d +
                 "/state\n"
                 "RequestRoot " +
                 d +
                 "/spool\n"
                 "TempDir " +
                 d +
                 "/tmp\n"
                 "ServerBin " +
                 d +
                 "/bin\n"
                 "DataDir /usr/share/cups\n"
                 "AccessLog " +
                 d +
                 "/log/access_log\n"
                 "ErrorLog " +
                 d +
                 "/log/error_log\n"
                 "PageLog " +
                 d +
                 "/log/page_log\n"
                 "FileDevice Yes\n",
             fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Started with -f so it stays in the foreground as a child that stop() can end.
  cupsd_ =
      ChildProcess({"/usr/sbin/cupsd", "-f", "-c", d + "/etc/cupsd.conf", "-s", d + "/etc/cups-files.conf"});
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  // Polls every 20 ms until the socket accepts, failing early if cupsd exits or the deadline
  // passes.
  while (!can_connect(socket_path())) {
    if (!cupsd_.running() || std::chrono::steady_clock::now() > deadline) {
      // The log is read before remove_all deletes it, so the exception can carry it.
      std::string log = error_log();
      cupsd_.stop();
      fs::remove_all(dir_);
      throw std::runtime_error("cupsd did not start: " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The environment variable serves child processes, and cupsSetServer serves libcups calls in
  // this process.
  setenv("CUPS_SERVER", socket_path().c_str(), 1);
  cupsSetServer(socket_path().c_str());
}

CupsServer::~CupsServer() {
  cupsd_.stop();
  // Leave libcups pointing at nothing rather than at a dead socket that a later fixture might reuse.
  cupsSetServer(nullptr);
  unsetenv("CUPS_SERVER");
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

void CupsServer::lpadmin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/lpadmin"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  // The socket is also passed explicitly in the child's environment; on a nonzero exit, the
  // command's output becomes the exception text.
  if (run_command(argv, {"CUPS_SERVER=" + socket_path()}, &out) != 0)
    throw std::runtime_error("lpadmin failed: " + out);
}

// -E enables the queue and makes it accept jobs. An empty `ppd` leaves the queue raw.
void CupsServer::add_queue(const std::string& name, const std::string& device_uri, const std::string& ppd) {
  std::vector<std::string> args{"-p", name, "-E", "-v", device_uri};
  if (!ppd.empty()) args.insert(args.end(), {"-P", ppd});
  lpadmin(args);
}

// Each byte of the queue name becomes two lowercase hex digits, so any name is a valid folder
// name: "Q1" gives "5131".
fs::path CupsServer::capture_dir(const std::string& queue) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  for (unsigned char c : queue) {
    name += kDigits[c >> 4];
    name += kDigits[c & 15];
  }
  return dir_ / "capture" / name;
}

void CupsServer::add_raw_queue(const std::string& name) {
  fs::create_directories(capture_dir(name));
  add_queue(name, "capture:" + capture_dir(name).string());
}

void CupsServer::add_pdf_queue(const std::string& name) {
  fs::create_directories(capture_dir(name));
  add_queue(name, "capture:" + capture_dir(name).string(),
            "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd");
}

void CupsServer::remove_queue(const std::string& name) { lpadmin({"-x", name}); }

// Returns every job of the queue, completed ones included, newest first by id, or an empty list
// when the socket cannot be reached.
std::vector<CupsServer::Job> CupsServer::jobs(const std::string& queue) const {
  http_t* http =
      httpConnect2(socket_path().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return {};
  cups_job_t* list = nullptr;
  int n = cupsGetJobs2(http, &list, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::vector<Job> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({list[i].id, list[i].title ? list[i].title : "", list[i].format ? list[i].format : "",
                   ippEnumString("job-state", list[i].state)});
  }
  cupsFreeJobs(n, list);
  httpClose(http);
  std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id > b.id; });
  return out;
}

// Builds a parent-to-child map of every process from /proc, then sums the processor ticks of cupsd
// and all its descendants.
std::uint64_t CupsServer::work_done() const {
  std::multimap<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto end = stat.rfind(") ");
    // For "123 (cupsd) S 1 …", `end` is at ')' and end + 4 skips ") S " to the parent pid.
    // Processes that vanished read as empty and are skipped.
    if (end == std::string::npos || end + 4 > stat.size()) continue;
    parents.emplace(static_cast<pid_t>(std::atoi(stat.c_str() + end + 4)), std::stoi(name));
  }
  return processor_ticks(cupsd_.pid(), parents);
}

// Returns the newest job once it is in a final state. The deadline moves forward whenever the
// scheduler's tree used more processor time, so only a job that makes no progress for `timeout`
// gives nullopt.
std::optional<CupsServer::Job> CupsServer::wait_for_finished_job(const std::string& queue,
                                                                 std::chrono::milliseconds timeout) const {
  // A job's filters may need minutes of a loaded machine: only a job that makes no progress for
  // `timeout` is stuck.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto work = work_done();
  for (;;) {
    auto list = jobs(queue);
    if (!list.empty() && list.front().state != "pending" && list.front().state != "processing" &&
        list.front().state != "pending-held")
      return list.front();
    const auto now = std::chrono::steady_clock::now();
    if (const auto more = work_done(); more != work) {
      work = more;
      deadline = now + timeout;
    }
    if (now > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Polls for `job-<id>.bin`, which the backend only creates by renaming a finished file, then reads
// all its bytes.
std::optional<std::vector<std::uint8_t>> CupsServer::captured(const std::string& queue, int job_id,
                                                              std::chrono::milliseconds timeout) const {
  const fs::path file = capture_dir(queue) / ("job-" + std::to_string(job_id) + ".bin");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The scheduler's error log, or an empty string when it does not exist yet.
std::string CupsServer::error_log() const {
  std::ifstream in(dir_ / "log/error_log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kurlo::test
