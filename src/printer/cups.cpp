#include "printer/cups.hpp"

namespace kurlo::printer::cups {

HttpPtr connect_scheduler() {
  // Thirty seconds is libcups' own default; a blocked scheduler must not hold the shell longer.
  HttpPtr http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), /*blocking=*/1,
                            /*msec=*/30000, nullptr));
  if (http) httpSetTimeout(http.get(), 30.0, nullptr, nullptr);
  return http;
}

unsigned last_error_number() { return static_cast<unsigned>(cupsLastError()); }

ipp_status_t close_job(http_t* http, const std::string& queue, int job_id) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  ipp_t* request = ippNewRequest(IPP_OP_CLOSE_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippDelete(cupsDoRequest(http, request, "/jobs/"));
  return cupsLastError();
}

DestPtr find_queue(http_t* http, const std::string& queue) {
  // A null or empty name would select the default printer.
  if (queue.empty()) return nullptr;
  return DestPtr(cupsGetNamedDest(http, queue.c_str(), nullptr));
}

}  // namespace kurlo::printer::cups
