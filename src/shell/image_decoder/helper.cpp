// The decoding helper's side: sets its budgets before anything is decoded, decodes the image into
// the shared pixel memory and answers with one Reply.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "shell/image_decoder/decode.hpp"
#include "shell/image_decoder/protocol.hpp"

namespace kurlo::shell::image_decoder {
namespace {

[[noreturn]] void out_of_memory() { _exit(kExitOutOfMemory); }

void on_processor_limit(int) { _exit(kExitProcessorLimit); }

// Libraries that abort when an allocation fails leave ENOMEM behind; that abort is the memory
// budget's doing, not a fault of the image.
void on_abort(int) {
  if (errno == ENOMEM) _exit(kExitOutOfMemory);
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  setrlimit(resource, &limit);
}

Outcome outcome_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNotSupported:
      return Outcome::kNotSupported;
    case Refusal::kTooLarge:
      return Outcome::kTooLarge;
    case Refusal::kTooManyScans:
      return Outcome::kTooManyScans;
    case Refusal::kOutOfMemory:
      return Outcome::kOutOfMemory;
    case Refusal::kCorrupt:
      break;
  }
  return Outcome::kCorrupt;
}

// Grows the pixel memory to the image and maps it; null when the budget or the system refuses.
std::uint8_t* pixel_memory(std::uint32_t width, std::uint32_t height) {
  const std::size_t bytes = std::size_t(width) * height * 4;
  if (bytes == 0 || ftruncate(kPixelsFd, off_t(bytes)) != 0) return nullptr;
  // Populated in one go: faulting in 16,384 pages one by one costs more than the decoding itself.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, kPixelsFd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

}  // namespace

int run_helper(int argc, char** argv) {
  if (argc != 5 || argv[4][0] == '\0') {
    std::fputs("kurlo-image-decoder: only the shell starts this program\n", stderr);
    return 2;
  }
  // Ends with the shell, whatever happens to it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Limits limits;
  limits.max_pixels = std::strtoull(argv[1], nullptr, 10);
  limits.max_scans = std::uint32_t(std::strtoul(argv[2], nullptr, 10));
  const rlim_t memory = std::strtoull(argv[3], nullptr, 10);
  const unsigned long long processor_ms = std::strtoull(argv[4], nullptr, 10);
  if (memory == 0 || processor_ms == 0) return 2;
  // The budgets hold before any byte of the image is looked at. The profiling timer counts this
  // process's processor time to the millisecond; the kernel's limit, in whole seconds, only backs
  // it up, its soft limit first, so that the end reads as the limit and not as a kill.
  set_limit(RLIMIT_AS, memory, memory);
  const rlim_t cpu_seconds = rlim_t(processor_ms / 1000 + 2);
  set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
  set_limit(RLIMIT_CORE, 0, 0);
  signal(SIGPROF, on_processor_limit);
  itimerval timer{};
  timer.it_value.tv_sec = time_t(processor_ms / 1000);
  timer.it_value.tv_usec = suseconds_t(processor_ms % 1000 * 1000);
  setitimer(ITIMER_PROF, &timer, nullptr);
  std::set_new_handler(out_of_memory);
  signal(SIGABRT, on_abort);
  signal(SIGPIPE, SIG_IGN);

  struct stat info {};
  if (fstat(kImageFd, &info) != 0) return 3;
  const std::size_t size = std::size_t(info.st_size);
  const std::uint8_t* data = nullptr;
  if (size > 0) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, kImageFd, 0);
    if (p == MAP_FAILED) return errno == ENOMEM ? kExitOutOfMemory : 3;
    data = static_cast<const std::uint8_t*>(p);
  }

  Reply reply;
  auto decoded = decode({data, size}, limits, pixel_memory);
  if (decoded) {
    reply.width = decoded->width;
    reply.height = decoded->height;
  } else {
    reply.outcome = outcome_of(decoded.error().kind);
    reply.width = decoded.error().width;
    reply.height = decoded.error().height;
    std::snprintf(reply.reason, sizeof reply.reason, "%s", decoded.error().reason.c_str());
  }
  return write(kReplyFd, &reply, sizeof reply) == ssize_t(sizeof reply) ? 0 : 3;
}

}  // namespace kurlo::shell::image_decoder
