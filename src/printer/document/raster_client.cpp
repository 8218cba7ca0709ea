/*
 * Runs the PDF rasteriser in a child process and talks to it one request at a time. start copies
 * the PDF into an anonymous memory file and creates a page memory file that cannot shrink and a
 * packet socket. It then spawns the helper with these on fixed descriptors and its limits on the
 * command line. call sends one fixed-size Request and waits for a Reply within both the step
 * deadline and the whole-document deadline. On any failure it stops the helper and keeps the
 * reason, so every later call fails with the same text. open, load_page and render wrap call, and
 * render maps the page memory the helper filled, handing out a bitmap without a copy.
 */
#include "printer/document/raster_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/spawn_attr.hpp"
#include "common/unique_fd.hpp"
#include "printer/document/messages.hpp"

extern char** environ;

namespace kurlo::printer::raster {
namespace {

namespace engine = document::msg::engine;
using Clock = std::chrono::steady_clock;

// Descriptors for the child are moved above the ones it gets, so no dup2 overwrites another.
constexpr int kHighFd = 10;

// Rounds up: 1500 ms gives 2, and 1 ms gives 1.
long whole_seconds(std::chrono::milliseconds ms) {
  return long(std::chrono::ceil<std::chrono::seconds>(ms).count());
}

// Not lasting, so pages.cpp never records these as a load failure.
EngineError engine_failure(std::string text) { return EngineError{false, std::move(text)}; }

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. A continuation byte or 0xF8 and above gives 0, which is rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the lead byte's payload bits: masks of 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
    std::uint32_t v = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      v = (v << 6) | (d & 0x3F);
    }
    // The least value for each length rejects overlong forms: C0 80 decodes to 0, which is under
    // 0x80.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

EngineResult<std::unique_ptr<Helper>> Helper::start(const std::filesystem::path& folder,
                                                    const std::vector<std::uint8_t>& pdf,
                                                    const Budget& budget) {
  const std::filesystem::path program = folder / kHelperName;
  // A helper that is missing or cannot run is a fault of the installation, which lasts; running
  // out of processes or memory does not.
  auto not_started = [&](int error) {
    // A lasting error sets not_loaded, which pages.cpp records for the whole process.
    const bool lasting = error == ENOENT || error == EACCES || error == ENOEXEC || error == ELIBBAD;
    return std::unexpected(
        EngineError{lasting, engine::helper_not_started(program.string(), std::strerror(error))});
  };

  UniqueFd document(memfd_create("kurlo-document", MFD_CLOEXEC));
  if (!document || !write_all(document.get(), pdf.data(), pdf.size())) return not_started(errno);
  // The page memory only grows, so a page the shell has mapped can never vanish under it.
  UniqueFd page(memfd_create("kurlo-page", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // With the shrink seal, no ftruncate can cut the file under a mapping made by render.
  if (!page || fcntl(page.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) return not_started(errno);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return not_started(errno);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  // The child's copies are closed in the shell when start returns, since UniqueFd owns them.
  UniqueFd child_socket(fcntl(theirs.get(), F_DUPFD_CLOEXEC, kHighFd));
  UniqueFd child_document(fcntl(document.get(), F_DUPFD_CLOEXEC, kHighFd));
  UniqueFd child_page(fcntl(page.get(), F_DUPFD_CLOEXEC, kHighFd));
  if (!child_socket || !child_document || !child_page) return not_started(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A dup2 target loses close-on-exec, so the three fixed descriptors survive exec. Standard
  // output goes to /dev/null, and everything from kPageFd + 1 upward is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, child_socket.get(), kControlFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_document.get(), kDocumentFd);
  posix_spawn_file_actions_adddup2(&actions, child_page.get(), kPageFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kPageFd + 1);
  const HelperSpawnAttr attr;

  const std::string folder_arg = folder.string();
  const std::string memory_arg = std::to_string(budget.memory_bytes);
  const std::string cpu_arg = std::to_string(processor_budget(budget).count());
  const std::string program_arg = program.string();
  char* argv[] = {const_cast<char*>(program_arg.c_str()), const_cast<char*>(folder_arg.c_str()),
                  const_cast<char*>(memory_arg.c_str()), const_cast<char*>(cpu_arg.c_str()), nullptr};
  pid_t pid = -1;
  // The helper inherits the shell's environment.
  const int spawned = posix_spawn(&pid, program_arg.c_str(), &actions, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (spawned != 0) return not_started(spawned);

  std::unique_ptr<Helper> helper(new Helper(budget));
  helper->pid_ = pid;
  // pid_ is set before the pidfd check, so if pidfd_open fails the destructor still kills and
  // reaps the child.
  helper->pidfd_.reset(int(syscall(SYS_pidfd_open, pid, 0)));
  helper->socket_ = std::move(ours);
  helper->page_fd_ = std::move(page);
  helper->document_bytes_ = pdf.size();
  // The document deadline runs from the spawn and covers every later step.
  helper->document_deadline_ = Clock::now() + budget.document;
  if (!helper->pidfd_) return not_started(errno);
  return helper;
}

Helper::~Helper() {
  if (mapped_) munmap(const_cast<std::uint8_t*>(mapped_), mapped_bytes_);
  // The mapping and the socket go before the kill.
  socket_.reset();
  if (pid_ > 0) {
    // The kill is unconditional and the reap waits for the child, so no zombie is left.
    kill(pid_, SIGKILL);
    int status = 0;
    reap(&status);
  }
}

void Helper::reap(int* status) {
  // Retries only on EINTR; pid_ = -1 keeps the destructor from killing a reaped pid.
  while (waitpid(pid_, status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// On a timeout the helper is killed and the deadline that ran out is named. Otherwise the helper
// gets up to one second to exit before being killed, and its exit status picks the text.
std::string Helper::stop_and_explain(bool timed_out, Step step, bool document_deadline) {
  int status = 0;
  if (timed_out) {
    kill(pid_, SIGKILL);
    reap(&status);
    if (document_deadline) return engine::document_timed_out(whole_seconds(budget_.document));
    return step == Step::kOpen ? engine::open_timed_out(whole_seconds(budget_.step))
                               : engine::page_timed_out(whole_seconds(budget_.step));
  }
  // The helper hung up: it is ending, or it is told to.
  pollfd ended{pidfd_.get(), POLLIN, 0};
  if (poll(&ended, 1, 1000) != 1) kill(pid_, SIGKILL);
  reap(&status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory)
    return engine::memory_exhausted(budget_.memory_bytes >> 20);
  // Either the helper's own exit code for the processor limit or death by SIGXCPU reads as an
  // exhausted processor budget.
  if ((WIFEXITED(status) && WEXITSTATUS(status) == kExitProcessorLimit) ||
      (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU))
    return engine::cpu_exhausted(long(processor_budget(budget_).count()));
  if (WIFSIGNALED(status)) {
    // sigabbrev_np gives the name without "SIG", or null for an unknown number.
    const char* name = sigabbrev_np(WTERMSIG(status));
    return engine::crashed_by_signal(name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
  }
  return engine::crashed_with_code(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

EngineResult<Reply> Helper::call(const Request& req, Step step) {
  // Once stopped, every call returns the first failure's text and sends nothing.
  if (stopped_) return std::unexpected(engine_failure(*stopped_));
  auto stop = [&](bool timed_out, bool document_deadline) {
    stopped_ = stop_and_explain(timed_out, step, document_deadline);
    return std::unexpected(engine_failure(*stopped_));
  };
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send stops the
  // helper.
  if (send(socket_.get(), &req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return stop(false, false);

  const auto step_deadline = Clock::now() + budget_.step;
  // Picks the message for the nearer deadline. Example: a 30 s step with the document deadline 10
  // s away waits 10 s and reports the document timeout.
  const bool document_first = document_deadline_ < step_deadline;
  const auto deadline = std::min(step_deadline, document_deadline_);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return stop(true, document_first);
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    // The timeout is capped at 2^30 ms to fit poll's int.
    const int ready = poll(fds, 2, int(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    // Any other poll error also kills the helper and is reported as a timeout.
    if (ready < 0) return stop(true, document_first);
    if (ready == 0) continue;  // the deadline is checked above
    // A reply is read only when the socket is readable; the pidfd or a hang-up alone ends in stop.
    if (fds[0].revents & POLLIN) {
      Reply reply;
      // MSG_DONTWAIT keeps recv from blocking past the deadline; EAGAIN goes back to poll.
      const ssize_t n = recv(socket_.get(), &reply, sizeof reply, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Only a packet of exactly the Reply size is taken as a reply.
      if (n == ssize_t(sizeof reply)) {
        // The text goes into the page's answer, which must be valid UTF-8.
        reply.text[sizeof reply.text - 1] = '\0';
        if (!valid_utf8(reply.text))
          std::snprintf(reply.text, sizeof reply.text, "%s", engine::kGarbled.data());
        return reply;
      }
      // A short packet kills the helper first, so stop does not wait a second, and the reason then
      // becomes kGarbled in place of the exit status.
      if (n > 0) {
        kill(pid_, SIGKILL);
        stop(false, false);
        stopped_ = std::string(engine::kGarbled);
        return std::unexpected(engine_failure(*stopped_));
      }
      // Zero bytes means the helper hung up.
      return stop(false, false);
    }
    return stop(false, false);  // hung up, or ended
  }
}

EngineResult<Helper::Opened> Helper::open() {
  Request req{Op::kOpen};
  req.document_bytes = document_bytes_;
  auto reply = call(req, Step::kOpen);
  if (!reply) return std::unexpected(reply.error());
  // kNotLoaded is lasting, so the load failure is recorded for the process.
  if (reply->outcome == Outcome::kNotLoaded) return std::unexpected(EngineError{true, reply->text});
  // Any other reply means the library loaded, even if the document failed.
  loaded_ = true;
  if (reply->outcome != Outcome::kOk) return std::unexpected(engine_failure(reply->text));
  // A negative page count becomes 0 pages.
  return Opened{std::max(0, reply->page_count)};
}

EngineResult<std::optional<Helper::PageSize>> Helper::load_page(int index) {
  Request req{Op::kLoadPage};
  req.index = index;
  auto reply = call(req, Step::kPage);
  if (!reply) return std::unexpected(reply.error());
  // kNoPage makes pages.cpp end the current copy.
  if (reply->outcome == Outcome::kNoPage) return std::nullopt;
  if (reply->outcome != Outcome::kOk) return std::unexpected(engine_failure(reply->text));
  return PageSize{reply->page_width, reply->page_height};
}

EngineResult<DeviceBitmap> Helper::render(int width, int height) {
  Request req{Op::kRender};
  req.width = width;
  req.height = height;
  auto reply = call(req, Step::kPage);
  if (!reply) return std::unexpected(reply.error());
  if (reply->outcome == Outcome::kOverBudget)
    return std::unexpected(
        engine_failure(engine::page_over_memory(width, height, budget_.memory_bytes >> 20)));
  if (reply->outcome != Outcome::kOk) return std::unexpected(engine_failure(reply->text));

  // The helper's word on the size is checked against what was asked and what the memory holds.
  const std::size_t bytes = std::size_t(reply->stride) * std::size_t(reply->height);
  struct stat st {};
  // The file must hold at least `bytes`, so every mapped page is backed.
  if (reply->width != width || reply->height != height || reply->stride != width * 4 ||
      fstat(page_fd_.get(), &st) != 0 || std::size_t(st.st_size) < bytes)
    return std::unexpected(engine_failure(std::string(engine::kGarbled)));
  // The mapping is reused while it is big enough and is only ever replaced by a larger one.
  if (bytes > mapped_bytes_) {
    if (mapped_) munmap(const_cast<std::uint8_t*>(mapped_), mapped_bytes_);
    mapped_ = nullptr;
    mapped_bytes_ = 0;
    // MAP_POPULATE faults the pages in at once.
    void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, page_fd_.get(), 0);
    if (p == MAP_FAILED) return std::unexpected(engine_failure(engine::bitmap_not_created(width, height)));
    mapped_ = static_cast<const std::uint8_t*>(p);
    mapped_bytes_ = bytes;
  }
  // The pixels stay readable until a render needs a larger mapping or the helper is destroyed;
  // pages.cpp draws each bitmap before the next render.
  return DeviceBitmap{mapped_, reply->width, reply->height, reply->stride};
}

}  // namespace kurlo::printer::raster
