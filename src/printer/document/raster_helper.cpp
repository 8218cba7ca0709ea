// The rasterising helper's side: binds the rasteriser, opens the document and draws each page
// straight into the shared page memory.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <format>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "printer/document/messages.hpp"
#include "printer/document/pdfium.hpp"
#include "printer/document/raster_protocol.hpp"

namespace kurlo::printer::raster {
namespace {

namespace engine = document::msg::engine;

// The form-fill record the rasteriser reads: its version and callbacks, none of which we provide.
struct FormFillInfo {
  int version = 1;
  void* callbacks[64] = {};
};

[[noreturn]] void out_of_memory() { _exit(kExitOutOfMemory); }

// Libraries that abort when an allocation fails leave ENOMEM behind; that abort is the memory
// budget's doing, not a fault of the document.
void on_abort(int) {
  if (errno == ENOMEM) _exit(kExitOutOfMemory);
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// The processor budget is spent: the soft limit's warning, which comes before the hard limit's
// SIGKILL, lets the shell tell the budget from a crash (and no core of the address space is written).
void on_processor_limit(int) { _exit(kExitProcessorLimit); }

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  setrlimit(resource, &limit);
}

void put_text(Reply& reply, std::string_view text) {
  std::size_t n = std::min(text.size(), sizeof reply.text - 1);
  // Cut between characters, never inside one.
  while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(reply.text, text.data(), n);
  reply.text[n] = '\0';
}

class Helper {
 public:
  Helper(const char* folder, std::size_t memory_budget) : memory_budget_(memory_budget) {
    auto bound = pdfium::load_pdfium(folder);
    if (bound)
      api_ = *bound;
    else
      load_error_ = bound.error();
  }

  Reply handle(const Request& req) {
    Reply reply;
    if (!load_error_.empty()) {
      reply.outcome = Outcome::kNotLoaded;
      put_text(reply, load_error_);
      return reply;
    }
    switch (req.op) {
      case Op::kOpen:
        return open(req.document_bytes);
      case Op::kLoadPage:
        return load_page(req.index);
      case Op::kRender:
        return render(req.width, req.height);
    }
    reply.outcome = Outcome::kFailed;
    put_text(reply, "ProtocolError: petición desconocida");
    return reply;
  }

 private:
  Reply open(std::uint64_t size) {
    Reply reply;
    if (doc_ || size > std::uint64_t(std::numeric_limits<int>::max())) {
      reply.outcome = Outcome::kFailed;
      put_text(reply, "FileError: el documento es demasiado grande");
      return reply;
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, kDocumentFd, 0);
    if (data == MAP_FAILED) {
      reply.outcome = Outcome::kFailed;
      put_text(reply, std::format("FileError: {}", std::strerror(errno)));
      return reply;
    }
    doc_ = api_.load_mem_document(data, int(size), nullptr);
    if (!doc_) {
      reply.outcome = Outcome::kFailed;
      put_text(reply, pdfium::last_error_text(api_));
      return reply;
    }
    reply.page_count = api_.get_page_count(doc_);
    if (api_.get_form_type(doc_) != 0) form_ = api_.init_form_fill_environment(doc_, &form_info_);
    reply.has_form = form_ != nullptr;
    return reply;
  }

  Reply load_page(int index) {
    Reply reply;
    if (page_) api_.close_page(page_);
    page_ = doc_ ? api_.load_page(doc_, index) : nullptr;
    if (!page_) {
      reply.outcome = Outcome::kNoPage;
      return reply;
    }
    reply.page_width = api_.get_page_width_f(page_);
    reply.page_height = api_.get_page_height_f(page_);
    return reply;
  }

  // Grows the page memory to `bytes` and maps it; false when the system refuses.
  bool reserve(std::size_t bytes) {
    if (bytes <= mapped_bytes_) return true;
    if (mapped_) munmap(mapped_, mapped_bytes_);
    mapped_ = nullptr;
    mapped_bytes_ = 0;
    if (ftruncate(kPageFd, off_t(bytes)) != 0) return false;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, kPageFd, 0);
    if (p == MAP_FAILED) return false;
    mapped_ = static_cast<std::uint8_t*>(p);
    mapped_bytes_ = bytes;
    return true;
  }

  Reply render(int width, int height) {
    Reply reply;
    reply.outcome = Outcome::kFailed;
    const auto no_bitmap = [&] {
      put_text(reply, engine::bitmap_not_created(width, height));
      return reply;
    };
    if (!page_ || width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 4)
      return no_bitmap();
    const int stride = width * 4;
    const std::size_t bytes = std::size_t(stride) * std::size_t(height);
    if (bytes > memory_budget_ || !reserve(bytes)) {
      if (bytes <= memory_budget_ && errno != ENOMEM) return no_bitmap();
      reply.outcome = Outcome::kOverBudget;
      return reply;
    }

    // The one page bitmap of the document lies over the shared page memory: the shell reads the
    // pixels where they were drawn.
    pdfium::Bitmap bitmap = api_.bitmap_create_ex(width, height, pdfium::kFormatBGRA, mapped_, stride);
    if (!bitmap) return no_bitmap();
    api_.bitmap_fill_rect(bitmap, 0, 0, width, height, 0xFFFFFFFF);
    const int flags = pdfium::kFlagAnnot | pdfium::kFlagPrinting;
    api_.render_page_bitmap(bitmap, page_, 0, 0, width, height, 0, flags);
    if (form_) api_.ffl_draw(form_, bitmap, page_, 0, 0, width, height, 0, flags);
    const bool in_place = api_.bitmap_get_buffer(bitmap) == mapped_;
    reply.width = api_.bitmap_get_width(bitmap);
    reply.height = api_.bitmap_get_height(bitmap);
    reply.stride = api_.bitmap_get_stride(bitmap);
    api_.bitmap_destroy(bitmap);
    if (!in_place || reply.width != width || reply.height != height || reply.stride != stride) {
      put_text(reply, engine::kNoPixels);
      return reply;
    }
    reply.outcome = Outcome::kOk;
    return reply;
  }

  std::size_t memory_budget_;
  pdfium::Api api_{};
  std::string load_error_;
  pdfium::Document doc_ = nullptr;
  pdfium::FormHandle form_ = nullptr;
  FormFillInfo form_info_;
  pdfium::Page page_ = nullptr;
  std::uint8_t* mapped_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

}  // namespace

int run_helper(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("kurlo-pdf-raster: only the shell starts this program\n", stderr);
    return 2;
  }
  const std::size_t memory = std::strtoull(argv[2], nullptr, 10);
  const rlim_t cpu_seconds = std::strtoull(argv[3], nullptr, 10);
  if (memory == 0 || cpu_seconds == 0) return 2;
  // The budgets hold before the rasteriser is even loaded.
  signal(SIGXCPU, on_processor_limit);
  set_limit(RLIMIT_AS, memory, memory);
  set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + rlim_t(kProcessorGrace.count()));
  set_limit(RLIMIT_CORE, 0, 0);
  std::set_new_handler(out_of_memory);
  signal(SIGABRT, on_abort);
  signal(SIGPIPE, SIG_IGN);

  Helper helper(argv[1], memory);
  for (;;) {
    Request req;
    const ssize_t n = recv(kControlFd, &req, sizeof req, 0);
    if (n == 0) return 0;  // the shell is done with this document
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof req) return 3;
    const Reply reply = helper.handle(req);
    if (send(kControlFd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) return 0;
  }
}

}  // namespace kurlo::printer::raster
