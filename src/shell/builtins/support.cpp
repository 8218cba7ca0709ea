/*
 * Wraps each command body so its answer resolves or rejects the call, and reads argument payloads.
 * It keeps each page's resources in a table charged against two byte limits: the page's own, and
 * one shared by all pages. Tables live in per-application Pages state keyed by window label; each
 * follows its window's web view and is dropped when that view commits a new document or is
 * destroyed. Resources held elsewhere keep charging until they go.
 */
#include "shell/builtins/support.hpp"

#include <algorithm>
#include <cmath>
#include <format>

namespace kurlo::shell::builtins {

void add_group(Table& table, std::string_view group,
               std::initializer_list<std::pair<const char*, Body>> rows) {
  for (const auto& [name, body] : rows) {
    // The lambda keeps its own copy of `body`, since the row list exists only during this call.
    // Each call gets one answer: resolved with the value or rejected with the error text.
    table.emplace(std::format("{}{}|{}", kBuiltinPrefix, group, name), [body](AppInner& app, Call& call) {
      auto answer = body(app, call);
      if (answer) {
        call.resolver.resolve(std::move(*answer));
      } else {
        call.resolver.reject(std::move(answer.error()));
      }
    });
  }
}

Result<const Json*> object_payload(const Call& call, std::string_view key) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(call.payload))
    return fail(msg::invalid_args(key, call.command, msg::bytes_payload(call.command, key)));
  const Json& payload = std::get<Json>(call.payload);
  // `invoke(command, null)` reads like a call without arguments.
  static const Json empty = Json::object();
  // Every null payload shares one static empty object, so any lookup in it finds nothing.
  if (payload.is_null()) return &empty;
  if (!payload.is_object())
    return fail(msg::invalid_args(key, call.command, msg::missing_key(call.command, key)));
  return &payload;
}

namespace {

// Gives the room left under each limit. Example: a page holding 200 MiB has 56 MiB left of its 256
// MiB.
std::uint64_t page_left(const PageBudget& budget) { return kMaxPageResourceBytes - budget.bytes; }
std::uint64_t pages_left(const PageBudget& budget) { return kMaxPagesResourceBytes - *budget.all; }

void charge(PageBudget& budget, std::uint64_t removed, std::uint64_t added) {
  budget.bytes = budget.bytes - removed + added;
  *budget.all = *budget.all - removed + added;
}

}  // namespace

// Checks the page's own limit first, then the shared one. Example: page at 100 MiB, all pages at
// 350 MiB, 50 MiB asked: the page has 156 MiB left but the pages only 34 MiB, so the shared limit
// refuses.
Status check_more_bytes(const PageBudget& budget, std::uint64_t more) {
  if (const std::uint64_t left = page_left(budget); more > left)
    return fail(msg::resource_memory_limit(more, left, kMaxPageResourceBytes));
  if (const std::uint64_t left = pages_left(budget); more > left)
    return fail(msg::pages_memory_limit(more, left, kMaxPagesResourceBytes));
  return {};
}

Resource::~Resource() {
  // A resource never added to a table has no budget and was charged nothing. The budget is shared,
  // so a resource that outlives its table still returns its count and bytes.
  if (budget) {
    budget->count -= 1;
    charge(*budget, bytes, 0);
  }
}

Status resize_resource(Resource& resource, std::uint64_t bytes) {
  // Only growth is checked, so shrinking always succeeds. Example: going from 10 to 25 bytes asks
  // for 15 more.
  if (resource.budget && bytes > resource.bytes)
    if (auto r = check_more_bytes(*resource.budget, bytes - resource.bytes); !r) return r;
  if (resource.budget) charge(*resource.budget, resource.bytes, bytes);
  resource.bytes = bytes;
  return {};
}

HeldBytes::HeldBytes(std::shared_ptr<PageBudget> budget, std::uint64_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {
  // This charges without a check; callers check against bytes_left first.
  charge(*budget_, 0, bytes_);
}

HeldBytes::~HeldBytes() { charge(*budget_, bytes_, 0); }

Result<std::uint32_t> Resources::add(std::shared_ptr<Resource> resource) {
  // Nothing is charged or kept when a check fails. Ids come from the counter that all tables
  // share, starting at 1.
  if (budget_->count >= kMaxPageResources) return fail(msg::resource_count_limit(kMaxPageResources));
  if (auto r = check_bytes(resource->bytes); !r) return fail(r.error());
  budget_->count += 1;
  charge(*budget_, 0, resource->bytes);
  resource->budget = budget_;
  std::uint32_t rid = (*next_)++;
  resource->rid = rid;
  items_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> Resources::find(std::uint32_t rid) const {
  auto it = items_.find(rid);
  return it == items_.end() ? nullptr : it->second;
}

std::shared_ptr<Resource> Resources::remove(std::uint32_t rid) {
  auto it = items_.find(rid);
  // Only the table's reference goes. The bytes stay charged until the last holder drops the
  // resource.
  if (it == items_.end()) return nullptr;
  auto out = std::move(it->second);
  items_.erase(it);
  return out;
}

std::uint64_t Resources::bytes_left() const { return std::min(page_left(*budget_), pages_left(*budget_)); }

namespace {

struct Page {
  // The view whose documents this entry follows; null for a window that is not open.
  WebKitWebView* view = nullptr;
  std::unique_ptr<Resources> table;
};

struct Pages {
  std::uint32_t next_rid = 1;
  std::map<std::string, Page> by_window;
  // What every page's resources hold; resources that outlive their table still count here.
  std::shared_ptr<std::uint64_t> all_bytes = std::make_shared<std::uint64_t>(0);
};

struct PageFollow {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void free_page_follow(gpointer data, GClosure*) { delete static_cast<PageFollow*>(data); }

// Resources are destroyed after the table has left the map: their destructors may look at state.
void drop_page(AppInner& app, const std::string& label, WebKitWebView* view, bool forget) {
  auto& pages = builtin_state<Pages>(app);
  auto it = pages.by_window.find(label);
  // A signal from an earlier view, under a label that now follows another view, changes nothing.
  if (it == pages.by_window.end() || it->second.view != view) return;
  auto table = std::move(it->second.table);
  // A new load keeps the entry with its view, so resources() makes a fresh table without
  // connecting again. A destroyed view forgets the entry.
  if (forget) pages.by_window.erase(it);
  table.reset();
}

void on_page_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Only a committed load means a new document; other load events leave the page's resources in
  // place.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* follow = static_cast<PageFollow*>(data);
  if (auto app = follow->app.lock()) drop_page(*app, follow->label, view, false);
}

void on_view_destroy(GtkWidget* view, gpointer data) {
  auto* follow = static_cast<PageFollow*>(data);
  if (auto app = follow->app.lock()) drop_page(*app, follow->label, WEBKIT_WEB_VIEW(view), true);
}

}  // namespace

Resources& resources(AppInner& app, const Call& call) {
  auto& pages = builtin_state<Pages>(app);
  WindowEntry* entry = app.find(call.window_label);
  WebKitWebView* view = entry ? entry->view : nullptr;
  // Creates an empty entry on a window's first call. A window that is not found has a null view
  // and gets a table without signals.
  Page& page = pages.by_window[call.window_label];
  if (page.view != view) {
    // A window of the same label that opened again starts with nothing.
    auto old = std::move(page.table);
    page.view = view;
    if (view) {
      // The two connections each own a PageFollow, which GLib frees when the handler goes. The
      // weak application reference makes a late signal do nothing.
      g_signal_connect_data(view, "load-changed", G_CALLBACK(on_page_load),
                            new PageFollow{app.weak_from_this(), call.window_label}, free_page_follow,
                            GConnectFlags{});
      g_signal_connect_data(view, "destroy", G_CALLBACK(on_view_destroy),
                            new PageFollow{app.weak_from_this(), call.window_label}, free_page_follow,
                            GConnectFlags{});
    }
  }
  if (!page.table) page.table = std::make_unique<Resources>(&pages.next_rid, pages.all_bytes);
  return *page.table;
}

std::vector<const Resources*> all_page_resources(AppInner& app) {
  std::vector<const Resources*> out;
  for (const auto& [label, page] : builtin_state<Pages>(app).by_window)
    if (page.table) out.push_back(page.table.get());
  return out;
}

void release_all_page_resources(AppInner& app) {
  auto& pages = builtin_state<Pages>(app);
  std::vector<std::unique_ptr<Resources>> tables;
  // All tables leave the map before any is destroyed, as in drop_page.
  for (auto& [label, page] : pages.by_window) tables.push_back(std::move(page.table));
  pages.by_window.clear();
  tables.clear();
}

Result<WindowEntry*> target_window(AppInner& app, const Call& call) {
  auto label = opt_arg<std::string>(call, "label");
  if (!label) return fail(label.error());
  const std::string& name = label->value_or(call.window_label);
  auto* entry = app.find(name);
  if (!entry) return fail(msg::window_not_found(name));
  return entry;
}

// Coordinates are rounded to whole pixels with halves away from zero: 10.5 becomes 11.
Json position_json(double x, double y) { return Json{{"x", std::lround(x)}, {"y", std::lround(y)}}; }
Json size_json(double width, double height) {
  return Json{{"width", std::lround(width)}, {"height", std::lround(height)}};
}

Json monitor_json(GdkMonitor* monitor) {
  const MonitorInfo info = describe_monitor(monitor);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  // The scale factor is truncated to an integer before it multiplies the work area: x 100 at scale
  // 2 gives 200.
  const int scale = static_cast<int>(info.scale_factor);
  Json out;
  out["name"] = info.name ? Json(*info.name) : Json(nullptr);
  out["position"] = position_json(info.x, info.y);
  out["size"] = size_json(info.width, info.height);
  out["workArea"] = Json{{"position", position_json(work.x * scale, work.y * scale)},
                         {"size", size_json(work.width * scale, work.height * scale)}};
  out["scaleFactor"] = scale;
  return out;
}

}  // namespace kurlo::shell::builtins
