// Pages get no downloads. No command asks for them, and the engine's default saves whatever any
// frame offers (an attachment, a blob behind <a download>, an endless stream) into the user's
// folders under a name the page picks. Each one is cancelled as it starts, before a destination
// exists, with one line on standard error.
#include <cstdio>
#include <string>

#include "common/diagnostics.hpp"
#include "shell/app_inner.hpp"

namespace kurlo::shell {
namespace {

constexpr std::size_t kShownUrlLength = 200;

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string shown = uri ? uri : "";
  if (shown.size() > kShownUrlLength) shown = shown.substr(0, kShownUrlLength) + "…";
  webkit_download_cancel(download);
  diag::print("descarga rechazada: %s\n", shown.c_str());
}

}  // namespace

void refuse_downloads(AppInner& app) {
  g_signal_connect(app.web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace kurlo::shell
