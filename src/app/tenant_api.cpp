/*
 * Talks to the tenant API through libcurl for the two pairing commands: a GET lookup of a tenant
 * by slug or hostname, and a POST that redeems a six-digit pairing code. Each command checks its
 * input first, builds a fresh ApiClient with a deadline and redirect rules, and sends one request
 * through send_api_request. That request's header and body callbacks fill an Exchange that starts
 * over at each new status line, so only the last response counts. The answer is its status plus a
 * body parsed under depth and range limits, or null when the body is not taken; transport failures
 * become Spanish texts from messages.hpp.
 */
#include "app/tenant_api.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "app/messages.hpp"

namespace kurlo::app {
namespace {

// Both paths are appended to the base verbatim; the joined text, without any query, is also the
// address that connection errors name.
constexpr std::string_view kTenantPath = "/api/public/terminal-tenant";
constexpr std::string_view kRedeemPath = "/api/public/terminal-pairing/redeem";

// Deeper bodies are treated as not JSON: writing them back to the page recurses once per level.
constexpr std::size_t kMaxBodyDepth = 128;

// Frees every node of the header list when the pointer dies, early returns from send_api_request
// included.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init must run once before handles are used and is not itself thread-safe; call_once
// makes concurrent first calls from worker threads wait for a single init.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the exchange has seen of the responses, hop by hop.
struct Exchange {
  // Body bytes of the current response only; cleared when a later status line starts a new
  // response.
  std::string body;
  // From the latest status line; 0 until one arrives, or when that line has no space.
  long status = 0;
  bool head_done = false;     // the blank line after the last status line's headers arrived
  bool has_location = false;  // that head names a redirect target
};

// ASCII-only case folding, enough for header names; bytes outside A to Z compare as they are, so
// "Location: /x" matches "location:".
bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Called by curl once per header line, status lines included, with the line ending kept. Example:
// "HTTP/1.1 302 Found" sets status 302, a Location line sets has_location, and the blank line
// marks the head done; a following "HTTP/2 200" clears all of that and the body. Answering
// anything but size * count would make curl abort the transfer.
extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (a redirect hop or an interim 1xx): start over.
    ex->body.clear();
    ex->head_done = false;
    ex->has_location = false;
    ex->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // Reads the digits right after the first space and stops at the first non-digit, so "200 OK"
      // gives 200.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      ex->status = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    // An interim 1xx head also ends in a blank line; only a status of 200 or more marks a head
    // done, so a 100 Continue never does.
    if (ex->status >= 200) ex->head_done = true;
  } else if (starts_with_icase(line, "location:")) {
    ex->has_location = true;
  }
  return size * count;
}

// Appends each body chunk of the current hop; a redirect's own body is dropped when the next
// status line arrives.
extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

// Prefers curl's detailed error buffer, empty when curl wrote nothing there, over the generic text
// for the code.
std::string describe(CURLcode rc, const char* errbuf) {
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

// Turns a failing curl_easy_setopt into a Status carrying curl's text for its code.
template <class V>
Status set(CURL* c, CURLoption opt, V value) {
  if (auto rc = curl_easy_setopt(c, opt, value); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return {};
}

// Thrown from the parser callback to abandon a parse; non-finite numbers use it too and are caught
// the same way.
struct TooDeep {};

}  // namespace

std::string_view tenant_api_base() { return KURLO_TENANT_API_BASE; }

// An object with exactly the keys body and status; body is JSON null when no body arrived or it
// was not taken.
Json ApiReply::to_json() const {
  Json j = Json::object();
  j["body"] = body;
  j["status"] = status;
  return j;
}

// Answers null instead of failing for anything refused: a leading byte-order mark, invalid JSON,
// containers nested more than 128 deep (a container starting at depth 128 throws), or a float that
// is not finite.
Json parse_reply_body(std::string_view bytes) {
  // The parser would skip a byte-order mark; a JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return nullptr;
  // Returning true keeps every value; the callback vetoes only by throwing, which reaches the
  // catch below even though syntax errors are set not to throw.
  Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxBodyDepth)
      throw TooDeep{};
    // A number too large for a double is out of range, not infinity.
    if (event == Json::parse_event_t::value && parsed.is_number_float() &&
        !std::isfinite(parsed.get<double>()))
      throw TooDeep{};
    return true;
  };
  try {
    auto j = Json::parse(bytes, guard, /*allow_exceptions=*/false);
    if (j.is_discarded()) return nullptr;
    return j;
  } catch (const TooDeep&) {
    return nullptr;
  }
}

// Encodes as an HTML form does: letters, digits and * - . _ pass, a space becomes +, and every
// other byte, each byte of a multi-byte UTF-8 character included, becomes upper-case %XX. Example:
// "a b/é" gives "a+b%2F%C3%A9".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Example: kind "slug" and value "my shop" give "slug=my+shop&surface=pos".
std::string tenant_query(std::string_view kind, std::string_view value) {
  return form_urlencode(kind) + "=" + form_urlencode(value) + "&surface=pos";
}

// Exactly six bytes, each an ASCII digit; leading zeros pass, so "000123" is accepted.
bool is_pairing_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// One handle per command. NOSIGNAL keeps curl from using signals for timeouts, which a program
// with threads needs; the deadline bounds the whole transfer, redirects included.
Result<ApiClient> ApiClient::build(std::chrono::milliseconds deadline) {
  init_curl_once();
  CurlPtr curl(curl_easy_init());
  if (!curl) return fail(msg::connection_setup_failed(curl_easy_strerror(CURLE_FAILED_INIT)));
  CURL* c = curl.get();
  // The list's set calls all run when the list is built, so every option is applied before the
  // loop; the loop then answers the first that failed, in list order.
  for (auto step : {
           set(c, CURLOPT_NOSIGNAL, 1L),
           set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count())),
           set(c, CURLOPT_FOLLOWLOCATION, 1L),
           set(c, CURLOPT_MAXREDIRS, MAX_API_REDIRECTS),
           set(c, CURLOPT_PROTOCOLS_STR, "http,https"),
           set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
           set(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
       }) {
    if (!step) return fail(msg::connection_setup_failed(step.error()));
  }
  return ApiClient(std::move(curl));
}

// Answers an error text only when no final response head arrived; any status, an error status such
// as 404 included, comes back as a reply for the page to judge.
Result<ApiReply> send_api_request(ApiClient& client, const ApiRequest& request, std::string_view address) {
  CURL* c = client.handle();
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  SlistPtr headers;
  if (request.json_body) {
    // Only a JSON POST sends a header list; otherwise a null list is set, meaning no custom
    // headers.
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers) return fail(msg::connection_setup_failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  }
  for (auto step : {
           set(c, CURLOPT_URL, request.url.c_str()),
           set(c, CURLOPT_ERRORBUFFER, errbuf),
           set(c, CURLOPT_HEADERFUNCTION, &on_header),
           set(c, CURLOPT_HEADERDATA, static_cast<void*>(&ex)),
           set(c, CURLOPT_WRITEFUNCTION, &on_body),
           set(c, CURLOPT_WRITEDATA, static_cast<void*>(&ex)),
           set(c, CURLOPT_HTTPHEADER, headers.get()),
           // Never from https down to plain http: a redirect would resend the pairing code in clear.
           set(c, CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https:") ? "https" : "http,https"),
       }) {
    if (!step) return fail(msg::connection_setup_failed(step.error()));
  }
  if (request.method == ApiRequest::Method::Post) {
    for (auto step : {
             set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())),
             set(c, CURLOPT_POSTFIELDS, request.body.c_str()),
         }) {
      if (!step) return fail(msg::connection_setup_failed(step.error()));
    }
  } else {
    if (auto step = set(c, CURLOPT_HTTPGET, 1L); !step)
      return fail(msg::connection_setup_failed(step.error()));
  }

  CURLcode rc = curl_easy_perform(c);
  // The buffers die with this call; the handle must not keep pointers to them.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

  if (rc != CURLE_OK) {
    // Without the final response's head there is nothing to answer with. A complete redirect
    // head means the failure came on the way to the next hop (or was one hop too many).
    bool followed = ex.has_location && ex.status >= 300 && ex.status < 400;
    if (!ex.head_done || followed) return fail(msg::cannot_connect(address, describe(rc, errbuf)));
    // The head arrived but the body did not: the status still goes back, without a body.
    return ApiReply{static_cast<std::uint16_t>(ex.status), nullptr};
  }
  long status = 0;
  // curl's own record of the final response's code, used when the transfer completed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A body that is not taken goes to the page as null, with the status kept.
  return ApiReply{static_cast<std::uint16_t>(status), parse_reply_body(ex.body)};
}

Result<Json> fetch_terminal_tenant_at(std::string_view base, const std::string& kind,
                                      const std::string& value, std::chrono::milliseconds deadline) {
  // Checked before any handle is built, so an unknown kind costs no connection.
  if (kind != "slug" && kind != "hostname") return fail(msg::unknown_lookup_kind(kind));
  std::string address = std::string(base) + std::string(kTenantPath);
  auto client = ApiClient::build(deadline);
  if (!client) return fail(client.error());
  // json_body is false here, so the GET sends no Content-Type header.
  ApiRequest request{ApiRequest::Method::Get, address + "?" + tenant_query(kind, value), {}, false};
  auto reply = send_api_request(*client, request, address);
  if (!reply) return fail(reply.error());
  return reply->to_json();
}

Result<Json> redeem_terminal_code_at(std::string_view base, const std::string& code,
                                     std::chrono::milliseconds deadline) {
  // A malformed code is refused before any handle is built or any byte is sent.
  if (!is_pairing_code(code)) return fail(std::string(msg::PAIRING_CODE_SIX_DIGITS));
  std::string address = std::string(base) + std::string(kRedeemPath);
  auto client = ApiClient::build(deadline);
  if (!client) return fail(client.error());
  Json body = Json::object();
  body["code"] = code;
  body["surface"] = "pos";
  // dump() gives compact JSON, here {"code":"123456","surface":"pos"} for the code 123456, sent
  // with a JSON Content-Type.
  ApiRequest request{ApiRequest::Method::Post, address, body.dump(), true};
  auto reply = send_api_request(*client, request, address);
  if (!reply) return fail(reply.error());
  return reply->to_json();
}

// The deadline is left to the default of fetch_terminal_tenant_at's declaration.
Result<Json> fetch_terminal_tenant_body(std::string kind, std::string value) {
  return fetch_terminal_tenant_at(tenant_api_base(), kind, value);
}

// Same as the lookup: the configured base and the declaration's default deadline.
Result<Json> redeem_terminal_code_body(std::string code) {
  return redeem_terminal_code_at(tenant_api_base(), code);
}

}  // namespace kurlo::app
