// What every built-in command group shares: the registration table, argument reading, the
// resource table and the lookup of the window a call is about.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "shell/app_inner.hpp"
#include "shell/builtins.hpp"
#include "shell/builtins/messages.hpp"

namespace kurlo::shell::builtins {

using Table = std::map<std::string, BuiltinCommand, std::less<>>;
// A command body: the JSON answer or the error text.
using Body = std::function<Result<Json>(AppInner& app, Call& call)>;

// Adds "builtin:<group>|<name>" for every row.
void add_group(Table& table, std::string_view group,
               std::initializer_list<std::pair<const char*, Body>> rows);

// One adder per group, each in its own file.
void add_app(Table& table);
void add_event(Table& table);
void add_image(Table& table);
void add_menu(Table& table);
void add_path(Table& table);
void add_resources(Table& table);
void add_tray(Table& table);
void add_webview(Table& table);
void add_window(Table& table);
void add_opener(Table& table);

// The object payload of a call, or the error for a bytes payload.
Result<const Json*> object_payload(const Call& call, std::string_view key);

// A required argument.
template <class T>
Result<T> arg(const Call& call, std::string_view key) {
  auto payload = object_payload(call, key);
  if (!payload) return fail(payload.error());
  const Json& p = **payload;
  auto it = p.find(std::string(key));
  if (it == p.end()) return fail(msg::invalid_args(key, call.command, msg::missing_key(call.command, key)));
  T value{};
  if (auto read = read_value(*it, value); !read)
    return fail(msg::invalid_args(key, call.command, read.error()));
  return value;
}

// An argument that may be missing or null.
template <class T>
Result<std::optional<T>> opt_arg(const Call& call, std::string_view key) {
  auto payload = object_payload(call, key);
  if (!payload) return fail(payload.error());
  const Json& p = **payload;
  auto it = p.find(std::string(key));
  if (it == p.end() || it->is_null()) return std::optional<T>();
  T value{};
  if (auto read = read_value(*it, value); !read)
    return fail(msg::invalid_args(key, call.command, read.error()));
  return std::optional<T>(std::move(value));
}

// State of the built-in commands, one value per type, kept with the application.
template <class T>
T& builtin_state(AppInner& app) {
  App handle = app.handle();
  if (auto found = handle.try_state<T>()) return *found;
  handle.manage(std::make_shared<T>());
  return handle.state<T>();
}

// What one page (the document a window shows) may hold at once. Its resources go when the window
// loads another document or closes.
inline constexpr std::uint32_t kMaxPageResources = 4096;
inline constexpr std::uint64_t kMaxPageResourceBytes = 256ull << 20;
// What the pages of all the windows hold together: three pages at their own limit would take the
// shell past its memory ceiling (docs/page-budget.md, "The whole process").
inline constexpr std::uint64_t kMaxPagesResourceBytes = 384ull << 20;

// Main thread only.
struct PageBudget {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  // The bytes of every page's resources, shared by the pages' budgets.
  std::shared_ptr<std::uint64_t> all = std::make_shared<std::uint64_t>(0);
};

// Refuses `more` bytes on top of what the page holds, past its own limit or the pages' shared one.
Status check_more_bytes(const PageBudget& budget, std::uint64_t more);

// Anything a page created and refers to by id. It counts against its page's budget for as long as
// it lives, wherever it is held (a closed image that a menu still shows still counts).
struct Resource {
  virtual ~Resource();
  std::uint32_t rid = 0;
  // Memory held for the page: decoded pixels, texts.
  std::uint64_t bytes = 0;
  std::shared_ptr<PageBudget> budget;
};

// Changes what a live resource holds; refuses growth beyond its page's budget.
Status resize_resource(Resource& resource, std::uint64_t bytes);

// Bytes a page's work holds outside its table (the pixels of an image being decoded), counted in its
// budget until this goes.
class HeldBytes {
 public:
  HeldBytes(std::shared_ptr<PageBudget> budget, std::uint64_t bytes);
  ~HeldBytes();
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

 private:
  std::shared_ptr<PageBudget> budget_;
  std::uint64_t bytes_;
};

// One page's resources by id. Ids are unique across pages.
class Resources {
 public:
  Resources(std::uint32_t* next_rid, std::shared_ptr<std::uint64_t> all_bytes) : next_(next_rid) {
    budget_->all = std::move(all_bytes);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;
  // Refuses a resource beyond the page's count or bytes.
  Result<std::uint32_t> add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> find(std::uint32_t rid) const;
  // Drops the page's hold on it; answers what was dropped.
  std::shared_ptr<Resource> remove(std::uint32_t rid);
  const std::map<std::uint32_t, std::shared_ptr<Resource>>& all() const { return items_; }
  // Bytes the page may still take; checked before anything large is allocated.
  std::uint64_t bytes_left() const;
  // Refuses `bytes` more for the page, with the text of the limit it would pass.
  Status check_bytes(std::uint64_t bytes) const { return check_more_bytes(*budget_, bytes); }
  // Counts `bytes` (at most bytes_left()) against the page until the answer goes.
  std::unique_ptr<HeldBytes> hold(std::uint64_t bytes) { return std::make_unique<HeldBytes>(budget_, bytes); }

  // Work the page started that ends with it (the decodes of its images): one value per type, made
  // on first use and destroyed with the table, before its resources.
  template <class T>
  T& attached() {
    auto& slot = attached_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 private:
  std::uint32_t* next_;
  std::shared_ptr<PageBudget> budget_ = std::make_shared<PageBudget>();
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
  std::map<std::type_index, std::shared_ptr<void>> attached_;
};

// The resources of the page that made the call.
Resources& resources(AppInner& app, const Call& call);
// Every page's resources.
std::vector<const Resources*> all_page_resources(AppInner& app);
// Drops every page's resources (the event loop has ended).
void release_all_page_resources(AppInner& app);

template <class T>
Result<std::shared_ptr<T>> resource_as(AppInner& app, const Call& call, std::uint32_t rid,
                                       std::string_view kind) {
  auto found = resources(app, call).find(rid);
  if (!found) return fail(msg::resource_not_found(rid));
  auto typed = std::dynamic_pointer_cast<T>(found);
  if (!typed) return fail(msg::resource_kind(rid, kind));
  return typed;
}

// The window named by the optional `label` argument, or the calling window.
Result<WindowEntry*> target_window(AppInner& app, const Call& call);

// RAII for GObjects.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// {"x", "y"} and {"width", "height"} in physical pixels.
Json position_json(double x, double y);
Json size_json(double width, double height);
// A monitor as pages see it: name, position, size, work area and scale factor.
Json monitor_json(GdkMonitor* monitor);

}  // namespace kurlo::shell::builtins

namespace kurlo::shell::builtins {

// Sends an event to the pages that listen for it: every window, or only `target`.
void deliver(AppInner& app, std::string_view event, const Json& payload,
             const std::optional<std::string>& target = std::nullopt);

// Events that the framework itself emits.
inline constexpr std::string_view kMenuEvent = "kurlo://menu-event";
inline constexpr std::string_view kTrayEvent = "kurlo://tray-event";

}  // namespace kurlo::shell::builtins

namespace kurlo::shell::builtins {
// Listener registration, shared by the event group and the application group (which accepts only
// the framework's own events).
Result<Json> listen_command(AppInner& app, Call& call, bool app_events_only);
Result<Json> unlisten_command(AppInner& app, Call& call);
}  // namespace kurlo::shell::builtins

namespace kurlo::shell::builtins {

// A decoded image held by the application: 8-bit RGBA.
struct Image : Resource {
  GPtr<GdkPixbuf> pixbuf;
  // The picture at the size menus show it, made once on first use (on the main thread, where menus
  // are built): a page may show the largest picture in thousands of menu items.
  GPtr<GdkPixbuf> menu_icon;
  // The picture as tray icons show it, as the bytes of its PNG file, made once on first use and
  // counted in the page's bytes with the pixels: a page may set it on its trays a thousand times.
  std::shared_ptr<const std::string> tray_png;
};

// The image resource named by the argument `key`.
Result<std::shared_ptr<Image>> image_arg(AppInner& app, const Call& call, std::string_view key);

}  // namespace kurlo::shell::builtins
