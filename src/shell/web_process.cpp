// A window's web process: how much memory it may hold, and what happens when it ends.
//
// The engine measures a web process's memory on that process's main thread: a page that keeps its main
// thread busy while Web Workers allocate (1800 of them started in one loop) grows past the engine's
// limit unseen, to 5 GB in the 75 s measured. So a thread of the shell also watches each web process
// from outside and kills one that passes a ceiling a little above the engine's limit, looking sooner
// at one that grows toward it.
//
// A window whose web process ended (killed for its memory, crashed, killed by someone) keeps its last
// picture and answers no touch until a page is loaded in it again, and nobody at the till can do that:
// the shell loads the last address that committed in the window and that it admitted (committed.cpp)
// when that address can load again, else the window's start address, after a pause that grows while
// the page keeps dying (RestartBackoff).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/diagnostics.hpp"
#include "common/url.hpp"
#include "shell/app_inner.hpp"
#include "shell/engine_limits.hpp"
#include "shell/restart_backoff.hpp"

namespace kurlo::shell {
namespace {

constexpr std::size_t kShownUrlLength = 200;

struct Recovery {
  std::weak_ptr<AppInner> app;
  std::string label;
  WebKitWebView* view = nullptr;
  // Loaded when the window has committed no page yet.
  std::string first_url;
  RestartBackoff backoff;
  std::string address;
  // The timeout that loads the page again, while one is due.
  guint due = 0;

  ~Recovery() {
    if (due) g_source_remove(due);
  }
};

using Clock = std::chrono::steady_clock;

// The watch's kills, each taken by the first web process whose end is reported within half a minute
// after it: the engine reports a process killed from outside as crashed, and only once the kernel has
// taken back its memory (gigabytes over hundreds of threads: seconds on a busy terminal). The watch
// only kills processes that hold pages, so each kill has its report.
class MemoryKills {
 public:
  void add(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    recent_.push_back(at);
  }
  bool take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!recent_.empty() && now - recent_.front() > std::chrono::seconds(30)) recent_.pop_front();
    if (recent_.empty()) return false;
    recent_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<Clock::time_point> recent_;
};

MemoryKills& memory_kills() {
  static auto* kills = new MemoryKills;
  return *kills;
}

// The shell's own child processes, as every thread that started some lists them; on a kernel without
// those lists, found by their parent among all processes.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> pids;
  bool listed = false;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    listed = listed || children.is_open();
    for (pid_t pid = 0; children >> pid;) pids.push_back(pid);
  }
  if (listed) return pids;
  const pid_t self = getpid();
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(process.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state parent ...": the name may hold spaces and parentheses.
    const auto end = text.rfind(')');
    if (end == std::string::npos || end + 4 > text.size()) continue;
    if (std::strtol(text.c_str() + end + 4, nullptr, 10) == self)
      pids.push_back(static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10)));
  }
  return pids;
}

bool is_web_process(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(std::format("/proc/{}/exe", pid), ec).filename() == "WebKitWebProcess";
}

// Resident memory of the process that is its own (not files, not shared), in bytes.
std::uint64_t own_resident(pid_t pid) {
  std::ifstream status(std::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) << 10;
  return 0;
}

void watch_memory() {
  constexpr std::uint64_t ceiling = std::uint64_t{limits::kWebProcessMemoryCeilingMib} << 20;
  struct Look {
    std::uint64_t resident = 0;
    Clock::time_point at;
  };
  std::map<pid_t, Look> last;
  auto pause = limits::kWebProcessMemoryWatch;
  for (;;) {
    std::this_thread::sleep_for(pause);
    pause = limits::kWebProcessMemoryWatch;
    std::map<pid_t, Look> seen;
    for (pid_t pid : child_processes()) {
      if (!is_web_process(pid)) continue;
      const Look look{own_resident(pid), Clock::now()};
      if (look.resident > ceiling) {
        memory_kills().add(look.at);
        kill(pid, SIGKILL);
        continue;
      }
      double grown_per_second = 0;
      if (auto it = last.find(pid); it != last.end() && look.resident > it->second.resident && look.at > it->second.at)
        grown_per_second = static_cast<double>(look.resident - it->second.resident) /
                           std::chrono::duration<double>(look.at - it->second.at).count();
      pause = std::min(pause, limits::next_memory_look(look.resident, grown_per_second));
      seen.emplace(pid, look);
    }
    last = std::move(seen);
  }
}

const char* ended_because(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "superó su límite de memoria";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "lo terminó el programa";
    case WEBKIT_WEB_PROCESS_CRASHED:
      break;
  }
  return "terminó de forma inesperada";
}

// Where the window comes back: the document it showed, if loading its address again shows it again
// (a page of an origin the window admits, over https, or a local page the shell loaded); else its
// start address. A document made from a blob, a data address or about: lived only in the process
// that ended, and an error page stands for a load that failed.
std::string reload_address(const AppInner& app, const Recovery& r) {
  const CommittedPage page = committed_page(r.view);
  if (page.address.empty() || page.error_shown) return r.first_url;
  if (page.local) return page.address;
  auto url = Url::parse(page.address);
  const bool admitted = url && url->scheme() == "https" && app.context.admits_page &&
                        app.context.admits_page(CallOrigin{r.label, page.address, false});
  return admitted ? page.address : r.first_url;
}

// The window that owns this view, while it is open.
bool still_open(const Recovery& r, AppInner& app) {
  const WindowEntry* entry = app.find(r.label);
  return entry && entry->view == r.view;
}

gboolean show_again(gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  r->due = 0;
  auto app = r->app.lock();
  if (app && !app->quitting && still_open(*r, *app)) load_own(r->view, r->address);
  return G_SOURCE_REMOVE;
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* r = static_cast<Recovery*>(data);
  auto app = r->app.lock();
  if (!app || app->quitting || !still_open(*r, *app) || r->due) return;
  // The last document the window committed and the shell admitted, as it stands now: where the
  // pairing page stands after it has dropped "#olvidar" from it. Never the view's address, which may
  // be the target of a load that failed or was refused (the engine shows its error page there).
  r->address = reload_address(*app, *r);
  const auto now = Clock::now();
  // The ends the shell marked for frames or its memory say why themselves; only the others may be the
  // memory watch's.
  const std::string frames = frames_ended_because(view);
  if (reason == WEBKIT_WEB_PROCESS_CRASHED && frames.empty() && memory_kills().take(now))
    reason = WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT;
  const auto pause = r->backoff.pause(now);
  std::string shown = r->address;
  if (shown.size() > kShownUrlLength) shown = shown.substr(0, kShownUrlLength) + "…";
  diag::print("el proceso web de la ventana %s %s: se abre de nuevo %s en %lld ms\n", r->label.c_str(),
              frames.empty() ? ended_because(reason) : frames.c_str(), shown.c_str(),
              static_cast<long long>(pause.count()));
  r->due = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(pause.count()), show_again, r, nullptr);
}

}  // namespace

WebKitMemoryPressureSettings* web_process_memory_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limits::kWebProcessMemoryMib);
  // Each threshold must lie above the one before it when it is set.
  webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(settings, limits::kWebProcessMemoryPoll);
  return settings;
}

void watch_web_process_memory() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread(watch_memory).detach();
    } catch (const std::system_error& e) {
      diag::print("no se pudo vigilar la memoria de los procesos web: %s\n", e.what());
    }
  });
}

std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> pids = child_processes();
  std::erase_if(pids, [](pid_t pid) { return !is_web_process(pid); });
  return pids;
}

std::uint64_t web_process_resident(pid_t pid) { return own_resident(pid); }

void watch_web_process(AppInner& app, WindowEntry& entry, std::string first_url) {
  auto* r = new Recovery{app.weak_from_this(), entry.label, entry.view, std::move(first_url), {}, {}, 0};
  // The view owns it: a timeout still due goes with the view.
  g_object_set_data_full(G_OBJECT(entry.view), "kurlo-recovery", r,
                         [](gpointer data) { delete static_cast<Recovery*>(data); });
  g_signal_connect(entry.view, "web-process-terminated", G_CALLBACK(on_terminated), r);
}

}  // namespace kurlo::shell
