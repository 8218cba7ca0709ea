// The shell's local origin, answered from the embedded asset table.
#include <libsoup/soup.h>

#include "shell/app_inner.hpp"
#include "shell/assets.hpp"

namespace kurlo::shell {
namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppInner*>(data);
  // Read as the engine wrote it. Another spelling of the host (its case, an escape, a final dot) or
  // a port is an origin of its own to the engine, and a user name shares the pairing page's storage:
  // only the address the shell writes is served.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = Url::parse(uri ? uri : "");
  if (!url || !is_served_local_origin(*url)) {
    finish_not_found(request);
    return;
  }
  auto served = serve_local_asset(app->context.assets, app->context.config.csp, url->path());
  if (!served) {
    finish_not_found(request);
    return;
  }
  // The front end is UTF-8 throughout; say so for every text type.
  std::string mime = served->mime;
  if ((mime.starts_with("text/") || mime == "application/json") && mime.find("charset") == std::string::npos)
    mime += "; charset=utf-8";
  auto* body = new std::string(std::move(served->body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Only the local pages themselves may frame a local page.
  soup_message_headers_append(headers, "X-Frame-Options", "SAMEORIGIN");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_local_scheme(AppInner& app) {
  webkit_web_context_register_uri_scheme(app.web_context, kLocalScheme, on_local_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
}

}  // namespace kurlo::shell
