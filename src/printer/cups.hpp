// Small owners for libcups handles, shared by raw and document printing.
#pragma once

#include <cups/cups.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kurlo::printer::cups {

struct DestDeleter {
  void operator()(cups_dest_t* d) const {
    if (d) cupsFreeDests(1, d);
  }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestDeleter>;

// All destinations of one cupsGetDests2 answer.
class DestList {
 public:
  DestList() = default;
  DestList(int count, cups_dest_t* dests) : count_(count), dests_(dests) {}
  DestList(DestList&& o) noexcept
      : count_(std::exchange(o.count_, 0)), dests_(std::exchange(o.dests_, nullptr)) {}
  DestList& operator=(DestList&&) = delete;
  ~DestList() {
    if (dests_) cupsFreeDests(count_, dests_);
  }
  const cups_dest_t* begin() const { return dests_; }
  const cups_dest_t* end() const { return dests_ + count_; }
  int size() const { return count_; }

 private:
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

struct HttpDeleter {
  void operator()(http_t* h) const {
    if (h) httpClose(h);
  }
};
using HttpPtr = std::unique_ptr<http_t, HttpDeleter>;

struct DestInfoDeleter {
  void operator()(cups_dinfo_t* d) const {
    if (d) cupsFreeDestInfo(d);
  }
};
using DestInfoPtr = std::unique_ptr<cups_dinfo_t, DestInfoDeleter>;

// A fresh connection to the scheduler this process is configured for (CUPS_SERVER, client.conf).
HttpPtr connect_scheduler();

// The status number of the last request on this thread, as the "(error {})" texts show it.
unsigned last_error_number();

// Tells the scheduler that the job gets no more documents (IPP Close-Job); answers the status.
ipp_status_t close_job(http_t* http, const std::string& queue, int job_id);

// The named queue, or null when the scheduler does not know it.
DestPtr find_queue(http_t* http, const std::string& queue);

}  // namespace kurlo::printer::cups
