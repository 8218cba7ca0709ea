// Where pages may send a window. Links that a page opens in a new window leave the shell: the
// desktop's default handler opens them when the shell-integration plugin's rule accepts the
// address; nothing opens inside. No page makes the shell build a web view: window.open and every
// other new-window request get none. And no remote page sends a window to the shell's own pages.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>

#include "common/diagnostics.hpp"
#include "shell/app_inner.hpp"
#include "shell/opener.hpp"

namespace kurlo::shell {
namespace {

struct LinkData {
  std::weak_ptr<AppInner> app;
  std::optional<std::regex> rule;
  bool automation = false;
};

constexpr std::string_view kLoadableSchemes[] = {"http", "https", kLocalScheme, "about",
                                                 "data", "blob",  "file"};
// Longer than any scheme above: a longer one is refused without reading it whole.
constexpr std::size_t kLongestScheme = 8;

// Whether the engine can show the address: its scheme, read up to the first ':', is one of the
// above. (GLib's g_uri_peek_scheme would keep every scheme it is shown for the life of the process,
// and a page can make up any number of them.)
bool loadable(std::string_view uri) {
  std::string scheme;
  for (char c : uri) {
    if (c == ':')
      return std::ranges::find(kLoadableSchemes, std::string_view(scheme)) != std::end(kLoadableSchemes);
    const bool allowed =
        g_ascii_isalpha(c) || (!scheme.empty() && (g_ascii_isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!allowed || scheme.size() == kLongestScheme) return false;
    scheme += g_ascii_tolower(c);
  }
  return false;
}

// Any frame may navigate the window's top document, a frame of another origin too. Remote sites
// are judged by their own address once there; but the shell's own pages act on what they find (the
// pairing page forgets the tenant on "#olvidar"), so a remote document never sends a window or a
// frame to them: only the shell does (at start, forget_tenant, recovery) and the local pages
// themselves. Each navigation is judged against the document committed in the window, never the
// view's address, which during a server redirect is already the redirect's target. A redirect never
// leads to a local page: the local origin answers without redirects, so it comes from a remote server.
// The engine asks here for the navigations of every frame and for each of their redirects.
bool may_navigate(WebKitWebView* view, WebKitPolicyDecision* decision, bool automation) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!target) return true;
  auto refuse = [&] {
    auto shown = [](std::string text) { return text.size() > 200 ? text.substr(0, 200) + "…" : text; };
    diag::print("navegación rechazada: %s no puede abrir %s\n", shown(committed_address(view)).c_str(),
                shown(target).c_str());
    return false;
  };
  // Other schemes (mail, phone, custom ones) the engine cannot show: it would replace the page with
  // an error page, and the till has no way back. Links that open a new window take them outside.
  if (!loadable(target)) return refuse();
  if (!is_local_url(target)) return true;
  if (webkit_navigation_action_is_redirect(action)) return refuse();
  // The automation client's loads, like the shell's, make the target the view's address as they are
  // asked; a page's navigation leaves it on the page's own until the engine starts it.
  const char* current = webkit_web_view_get_uri(view);
  const bool automation_load = automation && current && std::string_view(current) == target;
  return admit_local(view, target, automation_load) || refuse();
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* links = static_cast<LinkData*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (may_navigate(view, decision, links->automation)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && links->rule &&
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      rule_accepts(*links->rule, uri)) {
    auto app = links->app.lock();
    if (auto opened = app ? open_default(app->handle(), uri) : Status{}; !opened)
      diag::print("no se pudo abrir %s: %s\n", uri, opened.error().c_str());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The engine asks for a new web view for window.open (with a user gesture) without a new-window
// policy decision first; the shell builds windows for its own labels only.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void free_link_data(gpointer data, GClosure*) { delete static_cast<LinkData*>(data); }

}  // namespace

void connect_link_opening(AppInner& app, WindowEntry& entry) {
  auto* data = new LinkData{app.weak_from_this(), open_rule(app.context.config.plugins), app.automation};
  g_signal_connect_data(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), data, free_link_data,
                        GConnectFlags{});
  g_signal_connect(entry.view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace kurlo::shell
