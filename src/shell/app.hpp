// The window framework's public face. Nothing here exposes GTK or WebKit; every handle is cheap to
// copy and safe to use from any thread (work that needs the GTK main loop is posted to it, and a
// query waits for its answer; on the main thread it runs in place).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "common/record.hpp"
#include "shell/context.hpp"

namespace kurlo::shell {

// One monitor in physical desktop pixels; `name` is the connector name when the system gives one.
struct MonitorInfo {
  std::optional<std::string> name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale_factor = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

// What a new window looks like. Sizes and positions are logical pixels.
struct WindowSpec {
  std::string label;
  std::string title;
  // An embedded page ("index.html", "identificar.html") or an absolute external address.
  std::string url = "index.html";
  bool external = false;
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> position;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool center = false;
  // Borderless full screen on the monitor that holds the window once placed.
  bool fullscreen = false;
  // Placed by the program, outside the window manager's stacking: stays above full-screen windows.
  bool popup = false;
  // Scripts run in every frame before the page's own scripts, in this order.
  std::vector<std::string> init_scripts;
};

class AppInner;

// A window by label. Operations on a window that has closed answer an error.
class Window {
 public:
  Window(std::shared_ptr<AppInner> app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  // Asks the window to close; returns at once.
  Status close() const;
  Status navigate(const std::string& url) const;
  Status eval(const std::string& script) const;
  Status reload() const;
  Result<std::string> url() const;
  Result<std::string> title() const;
  // The page asked for last has finished loading, or failed to.
  Result<bool> loaded() const;

  Result<std::vector<MonitorInfo>> available_monitors() const;
  Result<std::optional<MonitorInfo>> current_monitor() const;
  Result<std::optional<MonitorInfo>> primary_monitor() const;

 private:
  std::shared_ptr<AppInner> app_;
  std::string label_;
};

// The running application.
class App {
 public:
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Builds a window; refuses a label that an open window holds.
  Result<Window> build_window(WindowSpec spec) const;

  // Sends an event to every page of every window.
  Status emit(std::string_view event, const Json& payload) const;

  // Runs a task on the shared worker pool.
  void spawn(std::function<void()> task) const;
  // Runs a task on one of the few threads for work that waits on devices, after every task given
  // before it under any of the same keys (one key for each thing the task waits on); tasks under
  // other keys do not wait for it. Tasks still waiting when the event loop ends are dropped unrun.
  void spawn_in_order(std::vector<std::string> keys, std::function<void()> task) const;

  // Ends the event loop with that code; the process then exits with it.
  void exit(int code) const;
  // Starts the executable again and ends this process.
  [[noreturn]] void restart() const;

  const Context& context() const;

  // Managed state, one value per type. Looking a type up before it was registered is a
  // programming error that ends the process.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  T& state() const {
    return *static_cast<T*>(state_erased(typeid(T), type_name<T>()));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(try_state_erased(typeid(T)));
  }

  const std::shared_ptr<AppInner>& inner() const { return inner_; }

 private:
  template <class T>
  static std::string type_name() {
    return typeid(T).name();
  }
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* state_erased(std::type_index type, const std::string& name) const;
  std::shared_ptr<void> try_state_erased(std::type_index type) const;

  std::shared_ptr<AppInner> inner_;
};

// Writes the next part of an answer's JSON text: appends at least one and at most `max` bytes to
// `out`, where `max` is at least 16 bytes or all that is left. Called on the main thread, part after
// part, until the whole announced length is written.
using AnswerWriter = std::function<void(std::string& out, std::size_t max)>;

// Answers one page call, exactly once, from any thread. Copies share the answer: the first
// resolve or reject wins, later ones are ignored. A call dropped without an answer is rejected.
class Resolver {
 public:
  struct Channel;
  explicit Resolver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // Answers the value as JSON text; a text longer than the call's answer limit rejects the call
  // instead, and is never written beyond that limit.
  void resolve(Json value) const;
  // Answers JSON text that the caller wrote itself (valid UTF-8, no zero bytes); refused like
  // resolve() beyond the answer limit.
  void resolve_json(std::string json_text) const;
  // Answers JSON text of `length` bytes that `writer` writes part by part as the page takes it, so
  // the whole text is never held at once; refused before anything is written beyond the limit.
  void resolve_written(std::size_t length, AnswerWriter writer) const;
  void reject(std::string text) const;
  bool answered() const;
  // Bytes of JSON text this call's answer may hold; checked before a large answer is built.
  std::size_t answer_limit() const;
  const std::string& command() const;

 private:
  std::shared_ptr<Channel> channel_;
};

// One page call as the command layer receives it.
struct Call {
  std::string command;
  // The named arguments, or raw bytes (which no shell command accepts).
  std::variant<Json, std::vector<std::uint8_t>> payload;
  App app;
  std::string window_label;
  // Address of the frame that made the call.
  std::string frame_url;
  Resolver resolver;
};

// Answers handled = false for a name it does not serve; the framework then answers
// "Command {} not found".
using InvokeHandler = std::function<bool(Call&)>;

}  // namespace kurlo::shell
