// Private state of the running application. Everything GTK/WebKit is touched on the main thread.
#pragma once

#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/call_limits.hpp"
#include "shell/context.hpp"
#include "shell/local_origin.hpp"

namespace kurlo::shell {

struct WaitingCall;

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class AppInner : public std::enable_shared_from_this<AppInner> {
 public:
  Context context;
  InvokeHandler handler;
  std::vector<std::shared_ptr<Plugin>> plugins;
  // The application's own rows of the call limits, beside the framework's.
  std::vector<limits::CommandLimit> call_limits;
  bool automation = false;

  // Main thread only.
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows;
  int exit_code = 0;
  bool quitting = false;
  // Per window, in arrival order: a call whose arguments are being read off the main loop, and the
  // calls of that window that came after it (page_call.cpp).
  std::map<std::string, std::deque<std::shared_ptr<WaitingCall>>> waiting_calls;
  // Per window label, the calls sent and not answered yet (bridge.cpp).
  std::map<std::string, std::shared_ptr<limits::InFlight>> calls_in_flight;

  // Managed state, any thread.
  std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> states;

  App handle() { return App(shared_from_this()); }

  // Main thread only.
  WindowEntry* find(const std::string& label);
  Result<WindowEntry*> create_window(const WindowSpec& spec);
  void window_destroyed(const std::string& label);
  void quit(int code);
};

// A monitor in physical desktop pixels, named by its connector.
MonitorInfo describe_monitor(GdkMonitor* monitor);

// Full address of an embedded page on the local origin.
std::string local_url(std::string_view page);

void register_local_scheme(AppInner& app);
void connect_bridge(AppInner& app, WindowEntry& entry);
void connect_link_opening(AppInner& app, WindowEntry& entry);
// Keeps the address of the document committed in the window's top frame that the shell admitted
// (committed.cpp); empty until one has.
void follow_committed(WindowEntry& entry);
std::string committed_address(WebKitWebView* view);
struct CommittedPage {
  std::string address;
  // A local page the shell admitted.
  bool local = false;
  // The engine's error page for a failed load stands in its place.
  bool error_shown = false;
};
CommittedPage committed_page(WebKitWebView* view);
// A load the shell itself asks for: its local address is admitted by the navigation it starts.
void load_own(WebKitWebView* view, const std::string& url);
// Whether a navigation to the local `target` may go on: one the shell asked for (`api_load`: one
// the automation client asked for), or one from a local page the window shows. Remembers it as
// admitted.
bool admit_local(WebKitWebView* view, std::string_view target, bool api_load);
// Cancels every download of every web view as it starts.
void refuse_downloads(AppInner& app);
// Where the engine keeps the pages' data and cache, and how much each origin may store (site_data.cpp).
WebKitWebsiteDataManager* website_data_manager(const std::string& data_dir, const std::string& cache_dir);
// What the engine lets each web process hold before it is killed (web_process.cpp).
WebKitMemoryPressureSettings* web_process_memory_settings();
// Starts, once per process, the watch that kills a web process past its memory ceiling.
void watch_web_process_memory();
// The web processes the shell started that still run, and one's own resident memory in bytes (0 once
// it is gone); any thread.
std::vector<pid_t> own_web_processes();
std::uint64_t web_process_resident(pid_t pid);
// Shows the window's page again when its web process ends; `first_url` while it has none yet.
void watch_web_process(AppInner& app, WindowEntry& entry, std::string first_url);
// Counts the frames the window's page makes, and ends its web process past the frame budget; and, from
// a thread of its own, ends the web process most to blame when the shell's memory nears its ceiling
// (frame_budget.cpp). Before the bridge, which takes page messages, and before the navigation policy,
// which may refuse a frame's navigation: every frame's navigation counts.
void watch_frames(AppInner& app, WindowEntry& entry);
// Why the shell ended the view's web process for its frames or its memory, while that end is being
// reported; empty otherwise.
std::string frames_ended_because(WebKitWebView* view);
const char* bridge_extension_dir();

}  // namespace kurlo::shell

namespace kurlo::shell {

// The reply path of one call. `send` runs once, with the JSON text of the answer or the error text;
// it takes the text over, so an answer is never copied on its way out. A channel that can carry an
// answer in parts also sets `send_written`; otherwise a written answer is put together for `send`.
struct Resolver::Channel {
  std::atomic<bool> answered{false};
  std::function<void(bool ok, std::string text)> send;
  std::function<void(std::size_t length, AnswerWriter writer)> send_written;
  std::string command;
  std::size_t answer_limit = limits::kAnswerBytes;
  ~Channel();
};

}  // namespace kurlo::shell
