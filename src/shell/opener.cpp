/*
 * Decides whether an address may go to the desktop's default handler, and opens it. open_rule
 * reads the pattern and rule_accepts applies it with a length cap. open_default refuses mail links
 * asking for attachments, takes one start from the application's shared window of starts, and only
 * then launches.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "common/ascii.hpp"
#include "common/url.hpp"
#include "shell/builtins/messages.hpp"

namespace kurlo::shell {

namespace {
constexpr const char* kDefaultOpenRule = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// Handlers and their URL parsers decode more than once, so the check reads the address the way
// the most generous one would: decoded until nothing changes (a few rounds at most), lower case.
std::string generously_decoded(std::string_view text) {
  std::string current(text);
  // At most four decodes: a doubly escaped %2561 becomes %61, then a, and the loop stops early
  // once a round changes nothing.
  for (int round = 0; round < 4; ++round) {
    std::string next = percent_decode(current);
    if (next == current) break;
    current = std::move(next);
  }
  std::ranges::transform(current, current.begin(), ascii::to_lower);
  return current;
}

std::string_view trimmed(std::string_view text) {
  // Space and every control byte count as blank, on both ends.
  auto blank = [](unsigned char c) { return c <= ' '; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::regex> open_rule(const Json& plugins) {
  auto shell = plugins.find("shell");
  if (shell == plugins.end() || !shell->is_object()) return std::nullopt;
  auto open = shell->find("open");
  if (open == shell->end()) return std::nullopt;
  // Only a true flag selects the default rule; false, like a number, turns opening off.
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
  // The length test comes first, so the matcher never runs on an overlong address.
  return url.size() <= kMaxOpenUrlLength && std::regex_search(url.begin(), url.end(), rule);
}

Status check_address(std::string_view url) {
  const std::string text = generously_decoded(trimmed(url));
  if (!text.starts_with("mailto:")) return {};
  auto query = text.find('?');
  if (query == std::string::npos) return {};
  std::string_view rest = std::string_view(text).substr(query + 1);
  while (!rest.empty()) {
    // Query fields end at & or ;, so both separators are read; with neither, the field runs to the
    // end.
    auto end = rest.find_first_of("&;");
    std::string_view field = rest.substr(0, end);
    // Names are already decoded and lower case and are trimmed here, so ?Attach=x or ?%20attach=x
    // both refuse the link.
    std::string_view name = trimmed(field.substr(0, field.find('=')));
    if (name == "attach" || name == "attachment")
      return fail(builtins::msg::mail_attachment_refused(url, name));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

Status HandlerStarts::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  while (!recent_.empty() && now - recent_.front() >= kHandlerStartSpan) recent_.pop_front();
  if (recent_.size() >= kMaxHandlerStarts)
    return fail(builtins::msg::handler_start_limit(kMaxHandlerStarts, kHandlerStartSpan.count()));
  recent_.push_back(now);
  return {};
}

Status launch_default(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail(text);
}

HandlerStarts& handler_starts(const App& app) {
  if (auto found = app.try_state<HandlerStarts>()) return *found;
  // Two first calls at once: the first one managed wins, both use it.
  app.manage(std::make_shared<HandlerStarts>());
  return app.state<HandlerStarts>();
}

Status open_default(const App& app, const std::string& url) {
  // The address check comes before the budget, so a refused link spends no start.
  if (auto checked = check_address(url); !checked) return checked;
  if (auto taken = handler_starts(app).take(std::chrono::steady_clock::now()); !taken) return taken;
  return launch_default(url);
}

}  // namespace kurlo::shell
