#include "shell/updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace kurlo::shell::updater::detail {
namespace {

template <class T, auto F>
struct Deleter {
  void operator()(T* p) const {
    if (p) F(p);
  }
};
using CurlPtr = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using SlistPtr = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;

struct Receiver {
  CURL* handle = nullptr;
  std::uint64_t max_body = 0;
  std::vector<std::uint8_t>* body = nullptr;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  std::size_t n = size * count;
  if (r->max_body && r->body->size() + n > r->max_body) {
    r->too_large = true;
    return 0;
  }
  if (r->body->empty()) {
    // Room for the announced length at once, so a large body is not copied as it grows.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(r->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      r->body->reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(announced),
                                               r->max_body ? r->max_body : UINT64_MAX));
  }
  r->body->insert(r->body->end(), data, data + n);
  return n;
}

std::string too_large(const std::string& url, std::uint64_t limit) {
  return "the answer of " + url + " is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

Result<HttpReply> https_get(const std::string& url, std::chrono::milliseconds timeout,
                            std::string_view accept, std::string_view user_agent, const Limits& limits) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CurlPtr curl(curl_easy_init());
  if (!curl) return fail("could not start an HTTP request");
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  SlistPtr headers(curl_slist_append(nullptr, ("Accept: " + std::string(accept)).c_str()));
  std::string agent(user_agent);

  CURL* h = curl.get();
  Receiver receiver{h, limits.max_body, &reply.body};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
  if (limits.max_body)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  if (limits.low_speed_window.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_window.count()));
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  CURLcode rc = curl_easy_perform(h);
  if (receiver.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    reply.body = {};
    return fail(too_large(url, limits.max_body));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail("request to " + url + " failed: " + why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace kurlo::shell::updater::detail
