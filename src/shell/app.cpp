/*
 * Implements the public App, Window and Resolver handles over the shared AppInner. Each window
 * operation goes through run_on_main and looks the window up by label on every call, so a handle
 * to a closed window answers "not found" rather than touching freed widgets, and an empty result
 * from run_on_main is reported as a stopped event loop. Resolver methods share one Channel whose
 * atomic `answered` flag lets only the first answer through. They check each answer against the
 * call's byte limit before sending it.
 */
#include "shell/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <format>

#include "common/diagnostics.hpp"
#include "shell/answer_parts.hpp"
#include "shell/app_inner.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_call.hpp"
#include "shell/runtime.hpp"

namespace kurlo::shell {
namespace {

constexpr const char* kLoopNotRunning = "event loop is not running";

std::string window_gone(const std::string& label) { return std::format("window `{}` not found", label); }

// Runs `op` on the main thread with the window's entry, or answers why it could not.
template <class R, class Op>
Result<R> with_window(const std::shared_ptr<AppInner>& app, const std::string& label, Op op) {
  // The lookup runs on the main thread with the operation, so a window closed between calls is
  // seen here and never reaches `op`.
  auto answer = run_on_main([&]() -> Result<R> {
    auto* entry = app->find(label);
    if (!entry) return fail(window_gone(label));
    return op(*entry);
  });
  if (!answer) return fail(kLoopNotRunning);
  return std::move(*answer);
}

GdkDisplay* display_of(const WindowEntry& e) { return gtk_widget_get_display(e.window); }

// Narrows a Result<std::monostate> to a Status, keeping the error text.
Status done(Result<std::monostate> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

// GDK gives geometry in logical pixels; scaling turns it into physical ones. A 1280x720 monitor at
// x=1280 with scale 2 becomes 2560x1440 at x=2560.
MonitorInfo describe_monitor(GdkMonitor* monitor) {
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  int scale = gdk_monitor_get_scale_factor(monitor);
  MonitorInfo info;
  // An empty or missing model string leaves `name` unset.
  if (const char* model = gdk_monitor_get_model(monitor); model && *model) info.name = model;
  info.width = static_cast<std::uint32_t>(r.width * scale);
  info.height = static_cast<std::uint32_t>(r.height * scale);
  info.x = r.x * scale;
  info.y = r.y * scale;
  info.scale_factor = scale;
  return info;
}

// ---- App ----

std::optional<Window> App::window(std::string_view label) const {
  // Both a stopped loop and an unknown label give nullopt. The returned handle does not keep the
  // window open.
  auto found = run_on_main([&] { return inner_->find(std::string(label)) != nullptr; });
  if (!found || !*found) return std::nullopt;
  return Window(inner_, std::string(label));
}

std::vector<std::string> App::window_labels() const {
  // Labels come out in the map's sorted order; a stopped loop gives an empty list.
  auto labels = run_on_main([&] {
    std::vector<std::string> out;
    for (const auto& [label, entry] : inner_->windows) out.push_back(label);
    return out;
  });
  return labels ? *labels : std::vector<std::string>{};
}

Result<Window> App::build_window(WindowSpec spec) const {
  // The window is created on the main thread; a refusal from create_window, such as a taken label,
  // is passed back with its text.
  auto built = run_on_main([&]() -> Status {
    auto entry = inner_->create_window(spec);
    if (!entry) return fail(entry.error());
    return {};
  });
  if (!built) return fail(kLoopNotRunning);
  if (!*built) return fail(built->error());
  return Window(inner_, spec.label);
}

Status App::emit(std::string_view event, const Json& payload) const {
  // The error handler replaces invalid UTF-8 in the payload instead of throwing while the script
  // is built.
  Json message = {{"event", event}, {"payload", payload}};
  // The payload travels as a JSON literal inside the script, which is valid JavaScript.
  auto script = std::format("window.__KURLO_DESKTOP__ && window.__KURLO_DESKTOP__.event.__dispatch({});",
                            message.dump(-1, ' ', false, Json::error_handler_t::replace));
  // Evaluation results are not collected, so success only means the loop ran the request; pages
  // lacking the bridge object skip the call through the guard in the script.
  auto sent = run_on_main([&] {
    for (auto& [label, entry] : inner_->windows)
      webkit_web_view_evaluate_javascript(entry->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    return true;
  });
  if (!sent) return fail(kLoopNotRunning);
  return {};
}

void App::spawn(std::function<void()> task) const { Runtime::shared().spawn(std::move(task)); }

void App::spawn_in_order(std::vector<std::string> keys, std::function<void()> task) const {
  KeyedRuntime::shared().spawn(std::move(keys), std::move(task));
}

void App::exit(int code) const {
  // The copy keeps AppInner alive inside the posted task even if this App is gone by the time it
  // runs.
  auto inner = inner_;
  if (on_main_thread()) {
    inner->quit(code);
  } else {
    post_to_main([inner, code] { inner->quit(code); });
  }
}

void App::restart() const {
  // readlink does not add a terminating NUL, so one byte is kept free for it.
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    // Only the executable path is passed on; the original arguments are not.
    char* argv[] = {path, nullptr};
    execv(path, argv);
  }
  // execv returns only on failure. _Exit then ends the process without running destructors or
  // atexit handlers.
  diag::always_print("no se pudo reiniciar la aplicación\n");
  std::_Exit(1);
}

const Context& App::context() const { return inner_->context; }

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(inner_->state_mutex);
  // try_emplace keeps the first value registered for a type; a later manage() of the same type is
  // ignored.
  inner_->states.try_emplace(type, std::move(value));
}

void* App::state_erased(std::type_index type, const std::string& name) const {
  {
    std::lock_guard lock(inner_->state_mutex);
    if (auto it = inner_->states.find(type); it != inner_->states.end()) return it->second.get();
  }
  diag::always_print("state() called before manage() for %s\n", name.c_str());
  std::abort();
}

std::shared_ptr<void> App::try_state_erased(std::type_index type) const {
  std::lock_guard lock(inner_->state_mutex);
  auto it = inner_->states.find(type);
  // The returned shared pointer keeps the value alive even while other threads use the registry.
  return it == inner_->states.end() ? nullptr : it->second;
}

// ---- Window ----

Status Window::close() const {
  // Copies let the posted request outlive this Window handle.
  auto app = app_;
  auto label = label_;
  // Destroyed in place, so the label is free again as soon as the request has run.
  auto request = [app, label] {
    if (auto* e = app->find(label)) gtk_widget_destroy(e->window);
  };
  if (on_main_thread()) {
    // Only on the main thread is a missing window reported. Off it, the request is posted
    // unchecked and does nothing if the window is already gone.
    if (!app_->find(label_)) return fail(window_gone(label_));
    request();
    return {};
  }
  if (!main_loop_running()) return fail(kLoopNotRunning);
  post_to_main(request);
  return {};
}

Status Window::navigate(const std::string& url) const {
  return done(with_window<std::monostate>(app_, label_, [&](WindowEntry& e) -> Result<std::monostate> {
    // load_own makes the shell's own navigation admit a local address.
    load_own(e.view, url);
    return std::monostate{};
  }));
}

Status Window::eval(const std::string& script) const {
  return done(with_window<std::monostate>(app_, label_, [&](WindowEntry& e) -> Result<std::monostate> {
    webkit_web_view_evaluate_javascript(e.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return std::monostate{};
  }));
}

Status Window::reload() const {
  return done(with_window<std::monostate>(app_, label_, [&](WindowEntry& e) -> Result<std::monostate> {
    webkit_web_view_reload(e.view);
    return std::monostate{};
  }));
}

Result<std::string> Window::url() const {
  return with_window<std::string>(app_, label_, [](WindowEntry& e) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(e.view);
    return std::string(uri ? uri : "");
  });
}

Result<std::string> Window::title() const {
  return with_window<std::string>(app_, label_, [](WindowEntry& e) -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(e.window));
    return std::string(t ? t : "");
  });
}

Result<bool> Window::loaded() const {
  // Reports true once the engine is no longer loading, whether the load finished or failed.
  return with_window<bool>(app_, label_, [](WindowEntry& e) -> Result<bool> {
    // A load asked for counts as loading from the moment it is asked, before the engine starts it.
    return !webkit_web_view_is_loading(e.view);
  });
}

Result<std::vector<MonitorInfo>> Window::available_monitors() const {
  return with_window<std::vector<MonitorInfo>>(
      app_, label_, [](WindowEntry& e) -> Result<std::vector<MonitorInfo>> {
        std::vector<MonitorInfo> out;
        GdkDisplay* d = display_of(e);
        for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
          out.push_back(describe_monitor(gdk_display_get_monitor(d, i)));
        return out;
      });
}

Result<std::optional<MonitorInfo>> Window::current_monitor() const {
  return with_window<std::optional<MonitorInfo>>(
      app_, label_, [](WindowEntry& e) -> Result<std::optional<MonitorInfo>> {
        GdkWindow* gw = gtk_widget_get_window(e.window);
        // A window not yet realised has no GdkWindow, hence no monitor.
        if (!gw) return std::nullopt;
        GdkMonitor* m = gdk_display_get_monitor_at_window(display_of(e), gw);
        if (!m) return std::nullopt;
        return describe_monitor(m);
      });
}

Result<std::optional<MonitorInfo>> Window::primary_monitor() const {
  return with_window<std::optional<MonitorInfo>>(
      app_, label_, [](WindowEntry& e) -> Result<std::optional<MonitorInfo>> {
        // The primary monitor is the one that holds the desktop point 0,0.
        GdkMonitor* m = gdk_display_get_monitor_at_point(display_of(e), 0, 0);
        if (!m) return std::nullopt;
        return describe_monitor(m);
      });
}

// ---- Resolver ----

Resolver::Channel::~Channel() {
  // exchange makes this send mutually exclusive with every resolve and reject; it fires only when
  // no copy answered, and only if a send was set.
  if (!answered.exchange(true) && send)
    send(false, std::format("Command {} was dropped without an answer", command));
}

namespace {

// Collects serialised JSON up to a limit and drops the rest, so an answer too large for its call
// never takes more memory than the limit allows.
class BoundedText : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // Collects the serializer's output into `out` and sets a sticky flag once the limit would be
  // passed.
  BoundedText(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    // out_ never grows past limit_, so the subtraction cannot wrap. With limit 10, 8 bytes held
    // and a 3-byte chunk, the chunk is dropped and every later write is ignored.
    if (over_ || length > limit_ - out_.size()) {
      over_ = true;
      return;
    }
    out_.append(s, length);
  }
  bool over() const { return over_; }

 private:
  std::string& out_;
  std::size_t limit_;
  bool over_ = false;
};

}  // namespace

void Resolver::resolve(Json value) const {
  // Claiming the answer first means a second resolve or reject returns here without serialising.
  if (channel_->answered.exchange(true)) return;
  std::string text;
  auto sink = std::make_shared<BoundedText>(text, channel_->answer_limit);
  nlohmann::detail::serializer<Json> serializer(sink, ' ', Json::error_handler_t::replace);
  // Compact output, non-ASCII kept as UTF-8, no indent; invalid UTF-8 is replaced rather than
  // thrown.
  serializer.dump(value, false, false, 0);
  // Text past the limit is never sent; the call is rejected with the limit instead.
  if (sink->over()) {
    channel_->send(false, limits::answer_too_large(channel_->command, channel_->answer_limit));
    return;
  }
  channel_->send(true, std::move(text));
}

void Resolver::resolve_json(std::string json_text) const {
  if (channel_->answered.exchange(true)) return;
  // Only the size is checked; the text's content is taken as the caller gives it.
  if (json_text.size() > channel_->answer_limit) {
    channel_->send(false, limits::answer_too_large(channel_->command, channel_->answer_limit));
    return;
  }
  channel_->send(true, std::move(json_text));
}

void Resolver::resolve_written(std::size_t length, AnswerWriter writer) const {
  if (channel_->answered.exchange(true)) return;
  // The limit is checked against the announced length, before the writer runs even once.
  if (length > channel_->answer_limit) {
    channel_->send(false, limits::answer_too_large(channel_->command, channel_->answer_limit));
    return;
  }
  // A channel that can carry parts gets the writer itself, so the text is never built whole here.
  if (channel_->send_written) {
    channel_->send_written(length, std::move(writer));
    return;
  }
  std::string text;
  // Without parts, the whole text is assembled; a writer that writes nothing or too much turns
  // into a failed command.
  if (!write_whole(writer, length, text)) {
    channel_->send(false, command_failed(channel_->command));
    return;
  }
  channel_->send(true, std::move(text));
}

std::size_t Resolver::answer_limit() const { return channel_->answer_limit; }

const std::string& Resolver::command() const { return channel_->command; }

void Resolver::reject(std::string text) const {
  // A reject after any answer, or a second reject, is dropped.
  if (channel_->answered.exchange(true)) return;
  channel_->send(false, std::move(text));
}

bool Resolver::answered() const { return channel_->answered.load(); }

}  // namespace kurlo::shell
