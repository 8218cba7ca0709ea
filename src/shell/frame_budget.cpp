// The frames a window's page makes, and the end of its web process that gives back what the engine
// keeps for them in the shell's process (frame_rate.hpp): when the page passes the frame budget, and
// when the shell's memory nears its ceiling whatever the frames were (a page that makes frames just
// below the budget all day, or frames made so that no count sees them). The window then shows its page
// again with the usual pause (web_process.cpp).
//
// Frames are counted where the engine asks the shell to decide each navigation: a frame made anywhere
// (a shadow tree, a frame's document, taken out again within the same task, an <object> or <embed>,
// without an address) starts with one, the engine's own empty document included; only a javascript:
// frame asks for none, and it loads nothing, so the engine keeps next to nothing for it. What the engine
// keeps for frames is made on the main thread as it works through the page's messages, in order, so a
// page can keep that thread minutes behind: the memory guard measures and ends from a thread of its own.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <format>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/diagnostics.hpp"
#include "shell/app_inner.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/frame_rate.hpp"
#include "shell/object_data.hpp"

namespace kurlo::shell {
namespace {

using Clock = std::chrono::steady_clock;

// How often the guard measures the shell's memory.
constexpr auto kMemoryCheck = std::chrono::milliseconds(250);
// After an end, the engine gives the frames' objects back once its main thread takes note of it; the
// guard ends the next web process only if the shell's memory has not come down this much later.
constexpr auto kAfterEnd = std::chrono::seconds(5);
// The engine releases a dead process's frames as it takes note of the end; then the freed memory goes
// back to the system.
constexpr auto kTrimAfterEnd = std::chrono::seconds(1);

// What the guard's thread knows of a window's web process; written on the main thread.
struct Blame {
  std::string label;
  // As the page's web process told it; 0 until it has, and again once that process ended.
  std::atomic<pid_t> pid{0};
  // Frames the page made since that process started.
  std::atomic<std::uint64_t> made{0};
  std::mutex mutex;
  // Why the shell ended the web process, until the end is reported.
  std::string ended_because;
};

// Marks the end of the web process `pid` (any, when 0) of `blame` for `why`: false if one is marked
// already or the window has another process by now.
bool mark_ended(Blame& blame, std::string why, pid_t pid = 0) {
  std::lock_guard lock(blame.mutex);
  if (!blame.ended_because.empty() || (pid && blame.pid.load() != pid)) return false;
  blame.ended_because = std::move(why);
  return true;
}

struct ViewFrames {
  std::shared_ptr<Blame> blame = std::make_shared<Blame>();
  FrameRate rate;
};

ViewFrames& view_frames(WebKitWebView* view) { return object_data<ViewFrames>(view, "kurlo-frames"); }

struct Guard {
  std::mutex mutex;
  std::vector<std::weak_ptr<Blame>> windows;
  // When the engine last reported a web process's end, as steady-clock ticks.
  std::atomic<Clock::rep> last_end{0};
};

Guard& guard() {
  static auto* g = new Guard;
  return *g;
}

std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

gboolean end_past_budget(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // Unless the process that passed the budget already ended.
  if (!frames_ended_because(view).empty()) webkit_web_view_terminate_web_process(view);
  return G_SOURCE_REMOVE;
}

// Every navigation of every frame, the first one of a new frame included; a redirect goes on the
// same navigation.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_is_redirect(action)) return FALSE;
  ViewFrames& frames = view_frames(view);
  frames.blame->made.fetch_add(1, std::memory_order_relaxed);
  if (frames.rate.add(Clock::now()) <= limits::kFramesPerMinute) return FALSE;
  // Marked at once, so that the end is reported as this one whatever ends the process first; not from
  // within the engine's delivery of the decision: the view's process goes with the end.
  if (mark_ended(*frames.blame, std::format("lo terminó el programa: su página hizo más de {} marcos en un minuto",
                                            limits::kFramesPerMinute)))
    g_idle_add_full(G_PRIORITY_DEFAULT, end_past_budget, g_object_ref(view), g_object_unref);
  return FALSE;
}

gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kWebProcess) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kWebProcessType))) return TRUE;
  const char* token = nullptr;
  gint32 pid = 0;
  g_variant_get(params, "(&si)", &token, &pid);
  // The guard checks that it is one of the shell's web processes before it ends it.
  if (bridge::session_token() == token && pid > 0) view_frames(view).blame->pid.store(pid);
  return TRUE;
}

// After the window's own handler has told why.
void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  ViewFrames& frames = view_frames(view);
  frames.rate = {};
  Blame& blame = *frames.blame;
  {
    std::lock_guard lock(blame.mutex);
    blame.pid.store(0);
    blame.made.store(0);
    blame.ended_because.clear();
  }
  guard().last_end.store(Clock::now().time_since_epoch().count());
}

// The windows' web processes the guard may end, with what it judges them by.
struct Suspect {
  std::shared_ptr<Blame> blame;
  pid_t pid;
  GuardCandidate candidate;
};

std::vector<Suspect> suspects(const std::vector<std::string>& ended_lately) {
  std::vector<std::shared_ptr<Blame>> windows;
  {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    std::erase_if(g.windows, [](const auto& w) { return w.expired(); });
    for (const auto& w : g.windows)
      if (auto blame = w.lock()) windows.push_back(std::move(blame));
  }
  const std::vector<pid_t> running = own_web_processes();
  std::vector<Suspect> found;
  for (auto& blame : windows) {
    const pid_t pid = blame->pid.load();
    if (pid <= 0 || std::ranges::find(running, pid) == running.end()) continue;
    {
      std::lock_guard lock(blame->mutex);
      if (!blame->ended_because.empty()) continue;
    }
    const bool lately = std::ranges::find(ended_lately, blame->label) != ended_lately.end();
    found.push_back({blame, pid, {blame->made.load(), web_process_resident(pid), lately}});
  }
  return found;
}

// Ends the web process most to blame, by its process id: the engine's main thread may be minutes
// behind. Answers whether it ended one.
bool end_most_to_blame(std::uint64_t resident, std::vector<std::string>& ended_lately) {
  std::vector<Suspect> found = suspects(ended_lately);
  std::vector<GuardCandidate> candidates;
  for (const auto& s : found) candidates.push_back(s.candidate);
  const auto most = most_to_blame(candidates);
  if (!most) return false;
  Suspect& s = found[*most];
  const std::string why =
      s.candidate.frames >= limits::kFramesToBlame
          ? std::format("lo terminó el programa: el shell ocupaba {} MiB, más de {} MiB, y su página había hecho {} "
                        "marcos",
                        resident >> 20, limits::kShellMemoryGuardBytes >> 20, s.candidate.frames)
          : std::format("lo terminó el programa: el shell ocupaba {} MiB, más de {} MiB, y su proceso web era el "
                        "mayor, con {} MiB",
                        resident >> 20, limits::kShellMemoryGuardBytes >> 20, s.candidate.resident >> 20);
  if (!mark_ended(*s.blame, why, s.pid)) return false;
  // Reported by the engine as a crash, with the reason marked above.
  kill(s.pid, SIGKILL);
  if (!s.candidate.ended_lately) ended_lately.push_back(s.blame->label);
  else ended_lately.assign({s.blame->label});
  return true;
}

void guard_memory() {
  Guard& g = guard();
  Clock::rep trimmed_for = 0;
  Clock::time_point next_judged{}, last_trim{};
  std::uint64_t at_last_end = 0;
  // Windows whose web process the guard ended since the shell went past it.
  std::vector<std::string> ended_lately;
  for (;;) {
    std::this_thread::sleep_for(kMemoryCheck);
    const auto now = Clock::now();
    const Clock::rep last_end = g.last_end.load();
    if (last_end != trimmed_for && now.time_since_epoch() - Clock::duration(last_end) >= kTrimAfterEnd) {
      trimmed_for = last_end;
      last_trim = now;
      malloc_trim(0);
    }
    std::uint64_t resident = resident_bytes();
    if (resident <= limits::kShellMemoryGuardBytes) {
      ended_lately.clear();
      continue;
    }
    if (now < next_judged) continue;
    // What an end freed may still wait to go back to the system.
    if (now - last_trim >= kTrimAfterEnd) {
      last_trim = now;
      malloc_trim(0);
      resident = resident_bytes();
      if (resident <= limits::kShellMemoryGuardBytes) continue;
    }
    // Coming down since the last end: that end is still being given back.
    if (!ended_lately.empty() && resident < at_last_end) {
      at_last_end = resident;
      next_judged = now + kAfterEnd;
      continue;
    }
    if (!end_most_to_blame(resident, ended_lately)) continue;
    at_last_end = resident;
    next_judged = now + kAfterEnd;
  }
}

void start_guard() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread(guard_memory).detach();
    } catch (const std::system_error& e) {
      diag::print("no se pudo vigilar la memoria del programa: %s\n", e.what());
    }
  });
}

}  // namespace

void watch_frames(AppInner&, WindowEntry& entry) {
  start_guard();
  ViewFrames& frames = view_frames(entry.view);
  frames.blame->label = entry.label;
  {
    Guard& g = guard();
    std::lock_guard lock(g.mutex);
    g.windows.push_back(frames.blame);
  }
  g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(entry.view, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect_after(entry.view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
}

std::string frames_ended_because(WebKitWebView* view) {
  Blame& blame = *view_frames(view).blame;
  std::lock_guard lock(blame.mutex);
  return blame.ended_because;
}

}  // namespace kurlo::shell
