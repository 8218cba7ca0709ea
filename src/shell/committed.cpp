// The document a window shows, as the shell admitted it. The view's own address cannot tell: it is
// the target of a load that has only started or been redirected, and after a failed load the address
// of the engine's error page, which the engine loads at the failing address. So each window keeps
// the address of the last document that committed in its top frame after the shell let it through,
// and follows it within that document (fragments, history entries of its own origin).
#include <string>
#include <string_view>

#include "shell/app_inner.hpp"
#include "shell/object_data.hpp"

namespace kurlo::shell {
namespace {

struct Committed {
  std::string address;
  // Whether the top frame shows a local page the shell admitted (not an error page).
  bool local = false;
  // The engine's error page for a failed load is on its way, at this address.
  std::string failed;
  bool error_shown = false;
  // A local address the shell asked to load, until the navigation it starts is decided.
  std::string asked;
  // The last local address the navigation policy let through.
  std::string admitted_local;
};

Committed& committed(WebKitWebView* view) { return object_data<Committed>(view, "kurlo-committed"); }

std::string_view origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

std::string_view history_address(WebKitWebView* view) {
  WebKitBackForwardListItem* item =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
  const char* uri = item ? webkit_back_forward_list_item_get_uri(item) : nullptr;
  return uri ? uri : "";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Committed& c = committed(view);
  const char* uri = webkit_web_view_get_uri(view);
  const std::string address = uri ? uri : "";
  const bool error = !c.failed.empty() && address == c.failed;
  c.failed.clear();
  c.error_shown = error;
  c.local = false;
  if (error) return;
  if (is_local_url(address)) {
    // Only a navigation the policy admitted commits a local page; anything else keeps the last one.
    if (address != c.admitted_local) return;
    c.local = true;
  }
  c.address = address;
}

// The engine loads its error page after the signal's handlers, at the failing address.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* failing, GError*, gpointer) {
  committed(view).failed = failing ? failing : "";
  return FALSE;
}

// A change of address without a load: the same document moved within its history (a fragment,
// pushState, replaceState), which never leaves its origin. The view's address also moves when a load
// starts, is redirected or fails; those leave the history entry where it was.
void on_uri_changed(GObject* object, GParamSpec*, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(object);
  Committed& c = committed(view);
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || c.error_shown || c.address.empty() || history_address(view) != uri) return;
  if (origin_of(uri) == origin_of(c.address) && !origin_of(uri).empty()) c.address = uri;
}

}  // namespace

void follow_committed(WindowEntry& entry) {
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(entry.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(entry.view, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
}

std::string committed_address(WebKitWebView* view) { return committed(view).address; }

CommittedPage committed_page(WebKitWebView* view) {
  const Committed& c = committed(view);
  return {c.address, c.local, c.error_shown};
}

void load_own(WebKitWebView* view, const std::string& url) {
  Committed& c = committed(view);
  c.asked = is_local_url(url) ? url : std::string();
  webkit_web_view_load_uri(view, url.c_str());
}

bool admit_local(WebKitWebView* view, std::string_view target, bool api_load) {
  Committed& c = committed(view);
  const bool asked = !c.asked.empty() && c.asked == target;
  if (asked) c.asked.clear();
  if (!asked && !api_load && !(c.local && !c.error_shown)) return false;
  c.admitted_local = target;
  return true;
}

}  // namespace kurlo::shell
