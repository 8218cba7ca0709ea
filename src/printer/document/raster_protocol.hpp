// The rasterising helper: a process of its own beside the shell that loads the PDF rasteriser and
// draws pages into shared memory, so that a document which would never finish, exhaust memory or
// crash the rasteriser costs the shell one failed print and nothing more.
//
// The helper is started with three arguments, the application folder (whose rasteriser it loads),
// its address-space budget in bytes and its processor budget in whole seconds, and these descriptors:
// descriptor 0 a sequenced-packet socket carrying one Request and one Reply at a time, descriptor 3
// the document (a memory file), descriptor 4 the page memory file, which only grows (the shell
// seals it against shrinking) and holds the last drawn page from its first byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kurlo::printer::raster {

struct Budget {
  // Opening the document, loading one page, or drawing it.
  std::chrono::milliseconds step{std::chrono::seconds(20)};
  // Everything the helper does for one document, every page of every copy included.
  std::chrono::milliseconds document{std::chrono::seconds(120)};
  // The helper's address space: the rasteriser, its libraries and the page bitmap.
  std::size_t memory_bytes = std::size_t(1536) << 20;
  // The helper's processor time. By default 5 s more than the document's time, which ends a
  // runaway helper first unless the rasteriser draws on several threads at once.
  std::optional<std::chrono::seconds> processor{};
};

inline std::chrono::seconds processor_budget(const Budget& budget) {
  return budget.processor.value_or(std::chrono::ceil<std::chrono::seconds>(budget.document) +
                                   std::chrono::seconds(5));
}
// The kernel ends the helper with SIGKILL this long after its processor budget, in case it cannot
// end itself when told that the budget is spent.
inline constexpr std::chrono::seconds kProcessorGrace{2};

inline constexpr Budget kDefaultBudget{};

inline constexpr const char* kHelperName = "kurlo-pdf-raster";

inline constexpr int kControlFd = 0;
inline constexpr int kDocumentFd = 3;
inline constexpr int kPageFd = 4;

// Exit statuses of a helper that ran out of memory or of processor time; other exits and signals
// are crashes.
inline constexpr int kExitOutOfMemory = 86;
inline constexpr int kExitProcessorLimit = 87;

enum class Op : std::uint32_t {
  kOpen = 1,      // document_bytes; answers page_count, has_form
  kLoadPage = 2,  // index; answers kNoPage or the page's size in points
  kRender = 3,    // width, height of the current page's bitmap; answers width, height, stride
};

struct Request {
  Op op{};
  std::int32_t index = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t document_bytes = 0;
};

enum class Outcome : std::uint32_t {
  kOk = 0,
  kFailed = 1,      // text holds the rasteriser's error
  kNoPage = 2,      // the page cannot be loaded
  kNotLoaded = 3,   // the rasteriser library cannot be bound; text holds why
  kOverBudget = 4,  // the page bitmap would not fit in the memory budget
};

struct Reply {
  Outcome outcome = Outcome::kOk;
  std::int32_t page_count = 0;
  std::int32_t has_form = 0;
  float page_width = 0;
  float page_height = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  char text[512] = {};
};

// The helper's whole life: answers requests until the shell closes the socket.
int run_helper(int argc, char** argv);

}  // namespace kurlo::printer::raster
