// Links that a page opens in a new window leave the shell: the desktop's default handler opens
// them when the shell-integration plugin's rule accepts the address; nothing opens inside.
#include <cstdio>
#include <regex>

#include "shell/app_inner.hpp"
#include "shell/opener.hpp"

namespace kurlo::shell {
namespace {

struct LinkData {
  std::optional<std::regex> rule;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* links = static_cast<LinkData*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && links->rule &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      rule_accepts(*links->rule, uri)) {
    if (auto opened = open_default(uri); !opened)
      std::fprintf(stderr, "no se pudo abrir %s: %s\n", uri, opened.error().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void free_link_data(gpointer data, GClosure*) { delete static_cast<LinkData*>(data); }

}  // namespace

void connect_link_opening(AppInner& app, WindowEntry& entry) {
  auto* data = new LinkData{open_rule(app.context.config.plugins)};
  g_signal_connect_data(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), data, free_link_data,
                        GConnectFlags{});
}

}  // namespace kurlo::shell
