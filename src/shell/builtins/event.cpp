// Events between pages and the shell. The shell keeps who listens where, so an event is only
// evaluated in windows that wait for it; a page's listeners end when its window loads another page.
#include <cctype>
#include <set>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

// Applies per window: add_listener counts the caller's listeners by scanning every listener, and
// refuses with kTooManyListeners once that count reaches the limit.
constexpr std::size_t kMaxListenersPerWindow = 10000;
// Names are kept per listener; with the count above this bounds what a page's listeners hold.
constexpr std::size_t kMaxEventNameLength = 1024;

// One registration: the label of the window that asked and the event name it waits for; its id is
// the key it is stored under in Listeners::by_id.
struct Listener {
  std::string window;
  std::string event;
};

// Per-app state reached through builtin_state. next_id starts at 1 and only counts up, so an id
// freed by unlisten or a page load is not handed out again until the 32-bit counter wraps.
struct Listeners {
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, Listener> by_id;
  // Windows whose page loads we follow, by the view we connected to.
  std::map<std::string, WebKitWebView*> followed;
};

// Letters, digits and "-", "/", ":", "_" only: "app:ready" passes, "app ready" fails on the space,
// and an empty name fails.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// Owned by the signal connection and deleted by free_follow when it is disconnected; the weak
// pointer makes the handler do nothing once the app is gone.
struct FollowData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

// Removes every listener of that window, whatever its event.
void drop_window_listeners(Listeners& listeners, const std::string& label) {
  std::erase_if(listeners.by_id, [&](const auto& item) { return item.second.window == label; });
}

// Other load events are ignored; only a committed load drops the window's listeners.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* follow = static_cast<FollowData*>(data);
  if (auto app = follow->app.lock()) drop_window_listeners(builtin_state<Listeners>(*app), follow->label);
}

void free_follow(gpointer data, GClosure*) { delete static_cast<FollowData*>(data); }

// Repeated listen calls from the same view return at the first check, so the load-changed handler
// is connected once per view.
void follow_window(AppInner& app, Listeners& listeners, const WindowEntry& entry) {
  auto it = listeners.followed.find(entry.label);
  if (it != listeners.followed.end() && it->second == entry.view) return;
  // A window of the same label that closed and opened again starts with no listeners.
  if (it != listeners.followed.end()) drop_window_listeners(listeners, entry.label);
  listeners.followed[entry.label] = entry.view;
  g_signal_connect_data(entry.view, "load-changed", G_CALLBACK(on_load_changed),
                        new FollowData{app.weak_from_this(), entry.label}, free_follow, GConnectFlags{});
}

// Following the window comes before the count, so even a refused listen leaves the window
// followed.
Result<std::uint32_t> add_listener(AppInner& app, const Call& call, const std::string& event) {
  auto* entry = app.find(call.window_label);
  if (!entry) return fail(msg::window_not_found(call.window_label));
  auto& listeners = builtin_state<Listeners>(app);
  follow_window(app, listeners, *entry);
  std::size_t count = 0;
  for (const auto& [id, l] : listeners.by_id) count += l.window == call.window_label;
  if (count >= kMaxListenersPerWindow) return fail(std::string(msg::kTooManyListeners));
  std::uint32_t id = listeners.next_id++;
  listeners.by_id.emplace(id, Listener{call.window_label, event});
  return id;
}

// Length is checked before the characters, so an overlong name gets the length message and is
// never scanned.
Result<std::string> event_name(const Call& call) {
  auto event = arg<std::string>(call, "event");
  if (!event) return fail(event.error());
  if (event->size() > kMaxEventNameLength) return fail(msg::event_name_too_long(kMaxEventNameLength));
  if (!valid_event_name(*event)) return fail(msg::invalid_event_name(*event));
  return *event;
}

// Names that only the framework emits; a page may listen to them but not send them.
constexpr std::string_view kShellEventPrefix = "kurlo://";

// Applies event_name's checks first, then refuses the shell prefix.
Result<std::string> emitted_name(const Call& call) {
  auto event = event_name(call);
  if (!event) return fail(event.error());
  if (event->starts_with(kShellEventPrefix)) return fail(msg::shell_event(*event));
  return event;
}

// With app_events_only, only kMenuEvent and kTrayEvent are accepted; the answer is the id the page
// later passes to unlisten.
Result<Json> listen(AppInner& app, Call& call, bool app_events_only) {
  auto event = event_name(call);
  if (!event) return fail(event.error());
  if (app_events_only && *event != kMenuEvent && *event != kTrayEvent)
    return fail(msg::not_app_event(*event));
  auto id = add_listener(app, call, *event);
  if (!id) return fail(id.error());
  return Json(*id);
}

// Answers null once "event" and "id" parse, whether or not a listener was removed.
Result<Json> unlisten(AppInner& app, Call& call) {
  auto event = event_name(call);
  if (!event) return fail(event.error());
  auto id = arg<std::uint32_t>(call, "id");
  if (!id) return fail(id.error());
  auto& listeners = builtin_state<Listeners>(app);
  auto it = listeners.by_id.find(*id);
  // Only the window that listens may stop it; stopping twice is harmless.
  if (it != listeners.by_id.end() && it->second.window == call.window_label && it->second.event == *event)
    listeners.by_id.erase(it);
  return Json(nullptr);
}

// `target` is a window label, or an object with one ({"kind": "Window", "label": "main"}).
Result<std::string> target_label(const Call& call) {
  // "main" gives "main"; {"kind": "Window", "label": "main"} gives "main" without reading "kind";
  // a number gives the invalid-type error.
  auto payload = object_payload(call, "target");
  if (!payload) return fail(payload.error());
  auto it = (*payload)->find("target");
  if (it == (*payload)->end())
    return fail(msg::invalid_args("target", call.command, msg::missing_key(call.command, "target")));
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto label = it->find("label");
    if (label == it->end())
      return fail(msg::invalid_args("target", call.command, reason::missing_field("label")));
    std::string out;
    if (auto read = read_value(*label, out); !read)
      return fail(msg::invalid_args("target", call.command, read.error()));
    return out;
  }
  return fail(msg::invalid_args("target", call.command, reason::invalid_type(*it, "a window label")));
}

// A call without "payload" gets a static null Json, so its event is dispatched with null.
const Json& payload_of(const Call& call) {
  static const Json none;
  const Json& p = std::get<Json>(call.payload);
  auto it = p.find("payload");
  return it == p.end() ? none : *it;
}

// Appends the value's JSON text without a copy of the value or of its text.
void append_json(std::string& out, const Json& value) {
  // The serializer writes straight into `out`; with error_handler_t::replace, invalid UTF-8 in
  // strings is replaced rather than throwing.
  nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

}  // namespace

// Windows go into a set, so a window with several listeners for the event runs the script once;
// with a target, only that label is considered.
void deliver(AppInner& app, std::string_view event, const Json& payload,
             const std::optional<std::string>& target) {
  auto& listeners = builtin_state<Listeners>(app);
  std::set<std::string> windows;
  for (const auto& [id, l] : listeners.by_id)
    if (l.event == event && (!target || l.window == *target)) windows.insert(l.window);
  if (windows.empty()) return;
  // The guard makes the script do nothing in a page that has no __KURLO_DESKTOP__ object.
  std::string script = "window.__KURLO_DESKTOP__ && window.__KURLO_DESKTOP__.event.__dispatch({\"event\":";
  append_json(script, Json(event));
  script += ",\"payload\":";
  append_json(script, payload);
  script += "});";
  // The script is built once for all windows; a label with no window entry is skipped, and the
  // evaluation's result is not waited for.
  for (const auto& label : windows)
    if (auto* entry = app.find(label))
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
}

// Registers listen, unlisten, emit and emit_to in the "event" group; plain listen accepts any
// valid name.
void add_event(Table& table) {
  add_group(table, "event",
            {
                {"listen", [](AppInner& app, Call& call) { return listen(app, call, false); }},
                {"unlisten", unlisten},
                {"emit",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto event = emitted_name(call);
                   if (!event) return fail(event.error());
                   deliver(app, *event, payload_of(call));
                   return Json(nullptr);
                 }},
                {"emit_to",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   // The target is checked before the event name, so a call with both wrong
                   // reports the target.
                   auto target = target_label(call);
                   if (!target) return fail(target.error());
                   auto event = emitted_name(call);
                   if (!event) return fail(event.error());
                   deliver(app, *event, payload_of(call), *target);
                   return Json(nullptr);
                 }},
            });
}

// Let code outside this file run the same listen and unlisten logic.
Result<Json> listen_command(AppInner& app, Call& call, bool app_events_only) {
  return listen(app, call, app_events_only);
}
Result<Json> unlisten_command(AppInner& app, Call& call) { return unlisten(app, call); }

}  // namespace kurlo::shell::builtins
