#include "shell/builtins/image_decoding.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <format>
#include <utility>

#include "common/spawn_attr.hpp"
#include "common/unique_fd.hpp"
#include "shell/image_decoder/format.hpp"

extern char** environ;

namespace kurlo::shell::builtins {
namespace {

namespace decoder = image_decoder;
using Clock = std::chrono::steady_clock;

// Descriptors for the child are moved above the ones it gets, so no dup2 overwrites another.
constexpr int kHighFd = 10;

std::unexpected<DecodeRefusal> refuse(std::string text) {
  return std::unexpected(DecodeRefusal{std::move(text)});
}

// The helper beside the running executable; none where that cannot be told (a bare name would be
// looked up in the working folder).
std::filesystem::path helper_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path() / decoder::kHelperName;
}

// The encoded image in a memory file that nobody can change any more.
int sealed_copy(std::span<const std::uint8_t> data) {
  UniqueFd file(memfd_create("kurlo-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0 || !write_all(file.get(), data.data(), data.size()) ||
      fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return -1;
  return file.release();
}

void unmap_pixels(guchar* pixels, gpointer length) { munmap(pixels, GPOINTER_TO_SIZE(length)); }

// The helper's text goes into the page's answer: printable ASCII only, as the decoders write it.
bool printable(const char* text, std::size_t size) {
  const std::size_t n = strnlen(text, size);
  if (n == size) return false;
  return std::all_of(text, text + n, [](char c) { return c >= 0x20 && c < 0x7F; });
}

Decoded answer(const decoder::Reply& reply, int pixels_fd, std::uint64_t max_pixels,
               const decoder::Budget& budget) {
  switch (reply.outcome) {
    case decoder::Outcome::kOk:
      break;
    case decoder::Outcome::kNotSupported:
      return refuse(msg::image_decode(msg::kImageNotSupported));
    case decoder::Outcome::kTooLarge:
      return std::unexpected(DecodeRefusal{msg::image_too_large(reply.width, reply.height),
                                           std::pair(reply.width, reply.height)});
    case decoder::Outcome::kTooManyScans:
      return refuse(msg::image_scan_limit(budget.max_scans));
    case decoder::Outcome::kCorrupt:
      if (!printable(reply.reason, sizeof reply.reason)) return refuse(msg::image_decoder_garbled());
      return refuse(msg::image_decode(reply.reason));
    case decoder::Outcome::kOutOfMemory:
      return refuse(msg::image_memory_limit(budget.memory_bytes >> 20));
    default:
      return refuse(msg::image_decoder_garbled());
  }
  // The helper's word on the size is checked against the limit and against what the memory holds:
  // exactly the pixels, so that the mapping keeps no more than the page's bytes count.
  const std::uint64_t pixels = std::uint64_t(reply.width) * reply.height;
  const std::size_t bytes = std::size_t(pixels) * 4;
  struct stat info {};
  if (pixels == 0 || pixels > max_pixels || fstat(pixels_fd, &info) != 0 ||
      std::uint64_t(info.st_size) != bytes)
    return refuse(msg::image_decoder_garbled());
  // A private mapping: the pixels are the shell's own from here, and the file cannot shrink under
  // them (it is sealed against that).
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, pixels_fd, 0);
  if (mapped == MAP_FAILED) return refuse(msg::image_memory_limit(budget.memory_bytes >> 20));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(static_cast<guchar*>(mapped), GDK_COLORSPACE_RGB, TRUE, 8,
                                               int(reply.width), int(reply.height), int(reply.width * 4),
                                               unmap_pixels, GSIZE_TO_POINTER(bytes));
  return GPtr<GdkPixbuf>(pixbuf);
}

// A helper that was killed before it ended: reaped from the context once it has, so that no
// zombie stays and nobody waits for it.
struct Reaper {
  pid_t pid;
  UniqueFd pidfd;
};

gboolean on_reaped(gint, GIOCondition, gpointer data) {
  const auto* reaper = static_cast<Reaper*>(data);
  pid_t ended = -1;
  do {
    ended = waitpid(reaper->pid, nullptr, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  return ended == 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void reap_later(pid_t pid, UniqueFd pidfd, GMainContext* context) {
  auto* reaper = new Reaper{pid, std::move(pidfd)};
  GSource* source = g_unix_fd_source_new(reaper->pidfd.get(), G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(on_reaped), reaper,
                        [](gpointer data) { delete static_cast<Reaper*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

// Other formats never reach a decoder, nor do JPEG files with more scans than the decoder would take
// (it counts them again as it reads).
std::optional<DecodeRefusal> ImageDecoding::refused_unseen(std::span<const std::uint8_t> data,
                                                           const decoder::Budget& budget) {
  const auto format = decoder::sniff(data);
  if (format == decoder::Format::kOther) return DecodeRefusal{msg::image_decode(msg::kImageNotSupported)};
  if (format == decoder::Format::kJpeg &&
      decoder::count_jpeg_scans(data, budget.max_scans) > budget.max_scans)
    return DecodeRefusal{msg::image_scan_limit(budget.max_scans)};
  return std::nullopt;
}

std::expected<std::unique_ptr<ImageDecoding>, DecodeRefusal> ImageDecoding::start(
    std::span<const std::uint8_t> data, std::uint64_t max_pixels, Done done, const decoder::Budget& budget,
    GMainContext* context) {
  if (auto refusal = refused_unseen(data, budget)) return std::unexpected(std::move(*refusal));

  const auto started = Clock::now();
  const std::filesystem::path program = helper_path();
  auto not_started = [&](int error) {
    return refuse(msg::image_decoder_not_started(program.string(), std::strerror(error)));
  };
  if (program.empty()) return not_started(ENOENT);
  UniqueFd image(sealed_copy(data));
  if (image.get() < 0) return not_started(errno);
  // The pixel memory may only grow, so pixels the shell maps can never vanish under it.
  UniqueFd pixels(memfd_create("kurlo-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (pixels.get() < 0 || fcntl(pixels.get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) return not_started(errno);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return not_started(errno);
  UniqueFd reply_in(pipe_fds[0]);
  UniqueFd reply_out(pipe_fds[1]);
  // Whatever the helper leaves behind, reading its reply never waits.
  if (fcntl(reply_in.get(), F_SETFL, O_NONBLOCK) != 0) return not_started(errno);
  UniqueFd child_reply(fcntl(reply_out.get(), F_DUPFD_CLOEXEC, kHighFd));
  UniqueFd child_image(fcntl(image.get(), F_DUPFD_CLOEXEC, kHighFd));
  UniqueFd child_pixels(fcntl(pixels.get(), F_DUPFD_CLOEXEC, kHighFd));
  if (child_reply.get() < 0 || child_image.get() < 0 || child_pixels.get() < 0) return not_started(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_reply.get(), decoder::kReplyFd);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_image.get(), decoder::kImageFd);
  posix_spawn_file_actions_adddup2(&actions, child_pixels.get(), decoder::kPixelsFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, decoder::kPixelsFd + 1);
  const HelperSpawnAttr attr;

  const auto processor_ms = std::max<long long>(budget.processor.count(), 1);
  const std::string program_arg = program.string();
  const std::string pixels_arg = std::to_string(max_pixels);
  const std::string scans_arg = std::to_string(budget.max_scans);
  const std::string memory_arg = std::to_string(budget.memory_bytes);
  const std::string cpu_arg = std::to_string(processor_ms);
  char* argv[] = {const_cast<char*>(program_arg.c_str()), const_cast<char*>(pixels_arg.c_str()),
                  const_cast<char*>(scans_arg.c_str()),   const_cast<char*>(memory_arg.c_str()),
                  const_cast<char*>(cpu_arg.c_str()),     nullptr};
  std::unique_ptr<ImageDecoding> self(new ImageDecoding);
  const int spawned = posix_spawn(&self->pid_, program_arg.c_str(), &actions, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    self->pid_ = -1;
    return not_started(spawned);
  }
  self->pidfd_.reset(int(syscall(SYS_pidfd_open, self->pid_, 0)));
  // Without a descriptor to watch, the helper is ended and reaped here (it has not done anything yet).
  if (self->pidfd_.get() < 0) return not_started(errno);
  self->context_ = context;
  self->reply_ = std::move(reply_in);
  self->pixels_ = std::move(pixels);
  self->max_pixels_ = max_pixels;
  self->budget_ = budget;
  self->done_ = std::move(done);

  self->exit_source_ = g_unix_fd_source_new(self->pidfd_.get(), G_IO_IN);
  g_source_set_callback(self->exit_source_, G_SOURCE_FUNC(on_exit), self.get(), nullptr);
  g_source_attach(self->exit_source_, context);
  // The time limit runs from the start of the decoding, however busy the machine.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(started + budget.time - Clock::now()).count();
  self->deadline_source_ = g_timeout_source_new(guint(std::max<long long>(left, 0)));
  g_source_set_callback(self->deadline_source_, on_deadline, self.get(), nullptr);
  g_source_attach(self->deadline_source_, context);
  return self;
}

ImageDecoding::~ImageDecoding() {
  stop_watching();
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  if (pidfd_) {
    reap_later(pid_, std::move(pidfd_), context_);
  } else {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void ImageDecoding::stop_watching() {
  for (GSource** source : {&exit_source_, &deadline_source_}) {
    if (!*source) continue;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
}

gboolean ImageDecoding::on_deadline(gpointer data) {
  auto* self = static_cast<ImageDecoding*>(data);
  // The answer follows once the helper has ended.
  self->timed_out_ = true;
  kill(self->pid_, SIGKILL);
  g_source_unref(self->deadline_source_);
  self->deadline_source_ = nullptr;
  return G_SOURCE_REMOVE;
}

gboolean ImageDecoding::on_exit(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<ImageDecoding*>(data);
  int status = 0;
  pid_t ended = -1;
  do {
    ended = waitpid(self->pid_, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended == 0) return G_SOURCE_CONTINUE;
  self->pid_ = -1;
  self->stop_watching();
  Decoded result = ended < 0 ? refuse(msg::image_decoder_garbled()) : self->outcome(status);
  // `done` may destroy this decoding: nothing of it is touched afterwards.
  Done done = std::move(self->done_);
  done(std::move(result));
  return G_SOURCE_REMOVE;
}

Decoded ImageDecoding::outcome(int status) const {
  if (timed_out_) return refuse(msg::image_time_limit(budget_.time.count()));
  const auto processor_ms = std::max<long long>(budget_.processor.count(), 1);
  if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) ||
      (WIFEXITED(status) && WEXITSTATUS(status) == decoder::kExitProcessorLimit))
    return refuse(msg::image_processor_limit(processor_ms));
  if (WIFEXITED(status) && WEXITSTATUS(status) == decoder::kExitOutOfMemory)
    return refuse(msg::image_memory_limit(budget_.memory_bytes >> 20));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return refuse(
        msg::image_decoder_crashed(name ? std::string("SIG") + name : std::to_string(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return refuse(msg::image_decoder_crashed(std::format("exit code {}", WEXITSTATUS(status))));

  decoder::Reply reply;
  ssize_t n = -1;
  do {
    n = read(reply_.get(), &reply, sizeof reply);
  } while (n < 0 && errno == EINTR);
  // The helper ended after writing its one reply, so the pipe holds all of it or nothing.
  if (n != ssize_t(sizeof reply)) return refuse(msg::image_decoder_garbled());
  return answer(reply, pixels_.get(), max_pixels_, budget_);
}

Decoded decode_image(std::span<const std::uint8_t> data, std::uint64_t max_pixels,
                     const decoder::Budget& budget) {
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> context(g_main_context_new(),
                                                                         g_main_context_unref);
  std::optional<Decoded> result;
  auto decoding = ImageDecoding::start(
      data, max_pixels, [&result](Decoded decoded) { result = std::move(decoded); }, budget, context.get());
  if (!decoding) return std::unexpected(std::move(decoding.error()));
  while (!result) g_main_context_iteration(context.get(), TRUE);
  return std::move(*result);
}

}  // namespace kurlo::shell::builtins
