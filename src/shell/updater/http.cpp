/*
 * Runs one HTTPS GET through libcurl's easy interface, with every body piece passing through
 * on_body into the caller's sink. The Receiver that https_get and on_body share counts the decoded
 * bytes against max_body and records a refused size or a sink error. After the transfer, https_get
 * checks those records before curl's own code, because an aborted write only shows up in curl as a
 * generic write error. The in-memory overload is a sink that appends each piece to a vector.
 */
#include "shell/updater/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shell/c_deleter.hpp"

namespace kurlo::shell::updater::detail {
namespace {

using CurlPtr = std::unique_ptr<CURL, CDeleter<CURL, curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, CDeleter<curl_slist, curl_slist_free_all>>;

// State for one transfer, reached from on_body through CURLOPT_WRITEDATA; too_large and sink_error
// tell https_get why curl stopped.
struct Receiver {
  std::uint64_t max_body = 0;
  std::uint64_t received = 0;
  const BodySink* sink = nullptr;
  bool too_large = false;
  std::string sink_error;
};

// Returning anything other than n makes curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  std::size_t n = size * count;
  // A max_body of zero means no limit. With 1048576 as the limit, 1048000 bytes already received
  // and a piece of 1000, the sum of 1049000 is over the limit and the transfer ends.
  if (r->max_body && r->received + n > r->max_body) {
    r->too_large = true;
    return 0;
  }
  r->received += n;
  if (auto ok = (*r->sink)({reinterpret_cast<const std::uint8_t*>(data), n}); !ok) {
    r->sink_error = ok.error();
    return 0;
  }
  return n;
}

std::string too_large(const std::string& url, std::uint64_t limit) {
  return "the answer of " + url + " is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<long> https_get(const std::string& url, std::chrono::milliseconds timeout, std::string_view accept,
                       std::string_view user_agent, const Limits& limits, const BodySink& sink) {
  // curl_global_init is not thread-safe, so concurrent first requests must share one call to it.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("could not start an HTTP request");
  char errbuf[CURL_ERROR_SIZE] = {};
  SlistPtr headers(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  // The string_view need not end in a null, so curl gets its own copy; the copy must outlive
  // curl_easy_perform.
  std::string agent(user_agent);

  CURL* h = curl.get();
  Receiver receiver{limits.max_body, 0, &sink};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Without this, curl may use signals for its time-outs, which a multithreaded process cannot
  // afford.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // An empty string accepts every encoding curl supports and decodes it, so on_body counts decoded
  // bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
  // This refuses an announced Content-Length up front; on_body still catches a body that announces
  // no length.
  if (limits.max_body)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  if (limits.low_speed_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_window.count()));
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  CURLcode rc = curl_easy_perform(h);
  // The flags come first, because an abort from on_body reaches here only as CURLE_WRITE_ERROR.
  if (receiver.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fail(too_large(url, limits.max_body));
  if (!receiver.sink_error.empty()) return fail(receiver.sink_error);
  if (rc != CURLE_OK) {
    // curl writes a more specific message into errbuf when it has one.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail("request to " + url + " failed: " + why);
  }
  long status = 0;
  // Any HTTP status, 404 included, comes back as success; the caller judges it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

Result<HttpReply> https_get(const std::string& url, std::chrono::milliseconds timeout,
                            std::string_view accept, std::string_view user_agent, const Limits& limits) {
  HttpReply reply;
  // Captures reply by reference, which is safe because the sink is used only inside the call
  // below.
  BodySink keep = [&reply](std::span<const std::uint8_t> piece) -> Status {
    reply.body.insert(reply.body.end(), piece.begin(), piece.end());
    return {};
  };
  auto status = https_get(url, timeout, accept, user_agent, limits, keep);
  if (!status) return std::unexpected(status.error());
  reply.status = *status;
  return reply;
}

}  // namespace kurlo::shell::updater::detail
