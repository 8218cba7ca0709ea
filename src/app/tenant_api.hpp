// The tenant API commands: a tenant lookup by slug or host name and the redemption of a pairing
// code, each one HTTPS exchange whose status and JSON body go back to the page as they came.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/record.hpp"

namespace kurlo::app {

// The compiled tenant API endpoint: scheme and host, no path, no trailing slash.
std::string_view tenant_api_base();

// One deadline for the whole exchange, from sending the request to the last body byte.
inline constexpr std::chrono::milliseconds API_DEADLINE{15'000};
inline constexpr long MAX_API_REDIRECTS = 9;

// Answer of both commands. Pages read "body" first: keep that member order.
struct ApiReply {
  std::uint16_t status = 0;
  Json body;  // null when the body is empty, not one JSON text, or cut off
  Json to_json() const;
};

// The body value of a reply: the bytes as one JSON text, or null.
Json parse_reply_body(std::string_view bytes);

// application/x-www-form-urlencoded for one name or value.
std::string form_urlencode(std::string_view text);
// "<kind>=<value>&surface=pos", encoded.
std::string tenant_query(std::string_view kind, std::string_view value);
// Exactly six ASCII digits.
bool is_pairing_code(std::string_view code);

struct ApiRequest {
  enum class Method { Get, Post };
  Method method = Method::Get;
  std::string url;  // with its query
  std::string body;
  bool json_body = false;  // sends "Content-Type: application/json"
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// The HTTP client of one call; nothing of it outlives the call.
class ApiClient {
 public:
  static Result<ApiClient> build(std::chrono::milliseconds deadline = API_DEADLINE);
  CURL* handle() const { return curl_.get(); }

 private:
  explicit ApiClient(CurlPtr curl) : curl_(std::move(curl)) {}
  CurlPtr curl_;
};

// Performs the exchange. `address` is the request address without its query; it only names the
// peer in the error text.
Result<ApiReply> send_api_request(ApiClient& client, const ApiRequest& request, std::string_view address);

// The command bodies against any endpoint (tests point them at a loopback server).
Result<Json> fetch_terminal_tenant_at(std::string_view base, const std::string& kind,
                                      const std::string& value,
                                      std::chrono::milliseconds deadline = API_DEADLINE);
Result<Json> redeem_terminal_code_at(std::string_view base, const std::string& code,
                                     std::chrono::milliseconds deadline = API_DEADLINE);

// fetch_terminal_tenant and redeem_terminal_code against the compiled endpoint. They block for
// up to the deadline: run them on a runtime worker, never on the main thread.
Result<Json> fetch_terminal_tenant_body(std::string kind, std::string value);
Result<Json> redeem_terminal_code_body(std::string code);

}  // namespace kurlo::app
