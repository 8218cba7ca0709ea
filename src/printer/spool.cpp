#include <cstdint>
#include <limits>
#include <string>

#include "printer/cups.hpp"
#include "printer/messages.hpp"
#include "printer/transport.hpp"

namespace kurlo::printer {

Status spool_raw(std::string_view queue_view, std::span<const std::uint8_t> bytes) {
  if (queue_view.empty()) return fail(std::string(msg::kChooseSystemPrinter));
  const std::string queue(queue_view);
  // The job's byte count is 32 bits wide; refuse before any job exists.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return fail(msg::ticket_not_sent(queue, IPP_STATUS_ERROR_REQUEST_ENTITY));

  auto http = cups::connect_scheduler();
  if (!http) return fail(msg::printer_not_found(queue, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE));
  if (queue.find('\0') != std::string::npos)
    return fail(msg::printer_not_found(queue, IPP_STATUS_ERROR_NOT_FOUND));
  auto dest = cups::find_queue(http.get(), queue);
  if (!dest) {
    unsigned code = cups::last_error_number();
    return fail(
        msg::printer_not_found(queue, code ? code : static_cast<unsigned>(IPP_STATUS_ERROR_NOT_FOUND)));
  }

  int job = cupsCreateJob(http.get(), queue.c_str(), "Ticket", 0, nullptr);
  if (job == 0) return fail(msg::ticket_refused(queue, cups::last_error_number()));

  // From here on the job is always ended, never cancelled: the spooler keeps what it got.
  unsigned failure = 0;
  if (bytes.empty()) {
    // The scheduler takes no empty document; a job that will get none is simply closed.
    if (ipp_status_t closed = cups::close_job(http.get(), queue, job); closed > IPP_STATUS_OK_CONFLICTING)
      failure = static_cast<unsigned>(closed);
  } else {
    if (cupsStartDocument(http.get(), queue.c_str(), job, "Ticket", CUPS_FORMAT_RAW, /*last_document=*/1) !=
        HTTP_STATUS_CONTINUE) {
      failure = cups::last_error_number();
    } else if (cupsWriteRequestData(http.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size()) !=
               HTTP_STATUS_CONTINUE) {
      failure = cups::last_error_number();
    }
    ipp_status_t finished = cupsFinishDocument(http.get(), queue.c_str());
    if (failure == 0 && finished > IPP_STATUS_OK_CONFLICTING) failure = static_cast<unsigned>(finished);
    // A refused document leaves the job waiting for another one; end it.
    if (failure != 0) cups::close_job(http.get(), queue, job);
  }
  if (failure != 0) return fail(msg::ticket_not_sent(queue, failure));
  return {};
}

}  // namespace kurlo::printer
