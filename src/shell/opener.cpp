#include "shell/opener.hpp"

#include <gio/gio.h>

namespace kurlo::shell {

namespace {
constexpr const char* kDefaultOpenRule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
}  // namespace

std::optional<std::regex> open_rule(const Json& plugins) {
  auto shell = plugins.find("shell");
  if (shell == plugins.end() || !shell->is_object()) return std::nullopt;
  auto open = shell->find("open");
  if (open == shell->end()) return std::nullopt;
  if (open->is_boolean() && open->get<bool>()) return std::regex(kDefaultOpenRule);
  if (open->is_string()) {
    try {
      return std::regex(open->get<std::string>());
    } catch (const std::regex_error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool rule_accepts(const std::regex& rule, std::string_view url) {
  return url.size() <= kMaxOpenUrlLength && std::regex_search(url.begin(), url.end(), rule);
}

Status open_default(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(text);
}

}  // namespace kurlo::shell
