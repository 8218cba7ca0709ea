// The frames a window's page makes, and the end of its web process that gives back what the engine
// keeps for them in the shell's process (frame_rate.hpp): when the page passes the frame budget, and
// when the shell's memory nears its ceiling whatever the budget (a page that makes frames just below
// it all day). The window then shows its page again with the usual pause (web_process.cpp).
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <format>
#include <memory>
#include <string>

#include "shell/app_inner.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/frame_rate.hpp"

namespace kurlo::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The shell's memory is measured this often from its main loop, which is also where the engine makes
// the objects of frames.
constexpr auto kMemoryCheck = std::chrono::milliseconds(250);
// After an end, the engine gives the frames' objects back; the shell's memory is judged again only
// this much later, so that one page is ended at a time.
constexpr auto kAfterEnd = std::chrono::seconds(5);
// The engine releases a dead process's frames as it takes note of the end; then the freed memory goes
// back to the system.
constexpr auto kTrimAfterEnd = std::chrono::seconds(1);
// Below this many frames a page is not ended for the shell's memory: its frames hold a few MiB, and
// its end would give back nothing of what fills the shell.
constexpr std::uint64_t kFramesWorthEnding = 1000;

struct ViewFrames {
  // Frames the page made since its web process started, as last reported.
  std::uint64_t made = 0;
  // Why the shell ended the web process, until the end is reported.
  std::string ended_because;
};

ViewFrames& view_frames(WebKitWebView* view) {
  auto* frames = static_cast<ViewFrames*>(g_object_get_data(G_OBJECT(view), "kurlo-frames"));
  if (!frames) {
    frames = new ViewFrames;
    g_object_set_data_full(G_OBJECT(view), "kurlo-frames", frames,
                           [](gpointer p) { delete static_cast<ViewFrames*>(p); });
  }
  return *frames;
}

struct Watch {
  std::weak_ptr<AppInner> app;
  Clock::time_point next_judged{};
  guint trim = 0;
};

Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Ends the web process of `view`; its end is reported (web-process-terminated) with `why`.
void end_web_process(WebKitWebView* view, std::string why) {
  ViewFrames& frames = view_frames(view);
  if (!frames.ended_because.empty()) return;
  frames.ended_because = std::move(why);
  webkit_web_view_terminate_web_process(view);
}

gboolean end_past_budget(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // Unless the process that passed the budget already ended.
  if (!view_frames(view).ended_because.empty()) webkit_web_view_terminate_web_process(view);
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kFrames) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kFramesType))) return TRUE;
  const char* token = nullptr;
  guint64 made = 0, in_minute = 0;
  g_variant_get(params, "(&stt)", &token, &made, &in_minute);
  if (bridge::session_token() != token) return TRUE;
  ViewFrames& frames = view_frames(view);
  frames.made = made;
  if (in_minute <= limits::kFramesPerMinute || !frames.ended_because.empty()) return TRUE;
  // Marked at once, so that the end is reported as this one whatever ends the process first.
  frames.ended_because =
      std::format("lo terminó el programa: su página hizo más de {} marcos en un minuto", limits::kFramesPerMinute);
  // Not from within the engine's delivery of the message: the view's process goes with the end.
  g_idle_add_full(G_PRIORITY_DEFAULT, end_past_budget, g_object_ref(view), g_object_unref);
  return TRUE;
}

gboolean trim_memory(gpointer) {
  watch().trim = 0;
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

// After the window's own handler has told why.
void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  ViewFrames& frames = view_frames(view);
  frames.made = 0;
  frames.ended_because.clear();
  Watch& w = watch();
  if (!w.trim)
    w.trim = g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE,
                                static_cast<guint>(std::chrono::milliseconds(kTrimAfterEnd).count()), trim_memory,
                                nullptr, nullptr);
}

// Past the guard, the page that made the most frames (enough to matter) loses its web process.
gboolean check_memory(gpointer) {
  Watch& w = watch();
  auto app = w.app.lock();
  if (!app || app->quitting) return G_SOURCE_CONTINUE;
  const auto now = Clock::now();
  if (now < w.next_judged) return G_SOURCE_CONTINUE;
  const std::uint64_t resident = resident_bytes();
  if (resident <= limits::kShellMemoryGuardBytes) return G_SOURCE_CONTINUE;
  WebKitWebView* most = nullptr;
  std::uint64_t made = kFramesWorthEnding - 1;
  for (const auto& [label, entry] : app->windows) {
    const ViewFrames& frames = view_frames(entry->view);
    if (frames.made > made && frames.ended_because.empty()) {
      most = entry->view;
      made = frames.made;
    }
  }
  if (!most) return G_SOURCE_CONTINUE;
  w.next_judged = now + kAfterEnd;
  end_web_process(most, std::format("lo terminó el programa: el shell ocupaba {} MiB, más de {} MiB, y su página "
                                    "había hecho {} marcos",
                                    resident >> 20, limits::kShellMemoryGuardBytes >> 20, made));
  return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_frames(AppInner& app, WindowEntry& entry) {
  Watch& w = watch();
  if (!w.app.lock()) {
    w.app = app.weak_from_this();
    static const guint timer = g_timeout_add(static_cast<guint>(kMemoryCheck.count()), check_memory, nullptr);
    (void)timer;
  }
  g_signal_connect(entry.view, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect_after(entry.view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
}

std::string frames_ended_because(WebKitWebView* view) {
  return view_frames(view).ended_because;
}

}  // namespace kurlo::shell
