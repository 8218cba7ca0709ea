#include "shell/opener.hpp"

#include <gio/gio.h>

namespace kurlo::shell {

Status open_default(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(text);
}

}  // namespace kurlo::shell
