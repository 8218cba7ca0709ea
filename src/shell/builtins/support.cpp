#include "shell/builtins/support.hpp"

#include <cmath>
#include <format>

namespace kurlo::shell::builtins {

void add_group(Table& table, std::string_view group,
               std::initializer_list<std::pair<const char*, Body>> rows) {
  for (const auto& [name, body] : rows) {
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
  if (payload.is_null()) return &empty;
  if (!payload.is_object())
    return fail(msg::invalid_args(key, call.command, msg::missing_key(call.command, key)));
  return &payload;
}

std::uint32_t Resources::add(std::shared_ptr<Resource> resource) {
  std::uint32_t rid = next_++;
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
  if (it == items_.end()) return nullptr;
  auto out = std::move(it->second);
  items_.erase(it);
  return out;
}

Resources& resources(AppInner& app) { return builtin_state<Resources>(app); }

Result<WindowEntry*> target_window(AppInner& app, const Call& call) {
  auto label = opt_arg<std::string>(call, "label");
  if (!label) return fail(label.error());
  const std::string& name = label->value_or(call.window_label);
  auto* entry = app.find(name);
  if (!entry) return fail(msg::window_not_found(name));
  return entry;
}

Json position_json(double x, double y) { return Json{{"x", std::lround(x)}, {"y", std::lround(y)}}; }
Json size_json(double width, double height) {
  return Json{{"width", std::lround(width)}, {"height", std::lround(height)}};
}

Json monitor_json(GdkMonitor* monitor) {
  const MonitorInfo info = describe_monitor(monitor);
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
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
