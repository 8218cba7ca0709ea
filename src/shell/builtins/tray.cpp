// Tray icons over the status-notifier protocol (libayatana-appindicator), which falls back to the
// XEmbed system tray where no status-notifier host runs. Indicators take icons as files, so each
// icon is written as a PNG into the tray's folder.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/builtins/menu/menu.hpp"

namespace kurlo::shell::builtins {
namespace {

struct Tray : Resource {
  std::weak_ptr<AppInner> app;
  std::string id;
  GPtr<AppIndicator> indicator;
  std::shared_ptr<MenuNode> menu;
  std::shared_ptr<Image> icon;
  std::string tooltip;
  std::string title;
  bool visible = true;
  // Flags of another desktop's tray (template icons, menu on left click): kept and answered,
  // without effect here, where the tray host decides.
  bool icon_as_template = false;
  bool template_on_change = false;
  bool menu_on_left_click = true;
  std::string temp_dir;
  std::string icon_file;
  unsigned icon_serial = 0;

  ~Tray() override {
    if (indicator) {
      g_signal_handlers_disconnect_by_data(indicator.get(), this);
      app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    }
    if (!icon_file.empty()) g_unlink(icon_file.c_str());
    if (auto a = app.lock()) remove_menu_place(*a, rid);
  }
};

std::string default_temp_dir(const AppInner& app) {
  return std::string(g_get_user_runtime_dir()) + "/" + app.context.config.identifier + "/tray";
}

GPtr<GdkPixbuf> default_icon(const AppInner& app) {
  auto rgba = app.context.default_icon;
  if (rgba.size() != 32 * 32 * 4) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GPtr<GdkPixbuf> out(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
  g_bytes_unref(bytes);
  return out;
}

// Writes the icon to a new file (never over an existing one) and shows it.
Status show_icon(AppInner& app, Tray& tray) {
  GPtr<GdkPixbuf> fallback;
  GdkPixbuf* pixbuf = tray.icon ? tray.icon->pixbuf.get() : nullptr;
  if (!pixbuf) {
    fallback = default_icon(app);
    pixbuf = fallback.get();
  }
  if (!pixbuf) return {};
  std::string dir = tray.temp_dir.empty() ? default_temp_dir(app) : tray.temp_dir;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return fail(msg::tray_icon_write(std::strerror(errno)));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    std::string reason = error ? error->message : "PNG encoder failed";
    if (error) g_error_free(error);
    return fail(msg::tray_icon_write(reason));
  }
  std::string path = std::format("{}/tray-icon-{}-{}-{}.png", dir, getpid(), tray.rid, ++tray.icon_serial);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, buffer, size) == static_cast<ssize_t>(size);
  int saved = errno;
  if (fd >= 0) close(fd);
  g_free(buffer);
  if (!written) {
    if (fd >= 0) g_unlink(path.c_str());
    return fail(msg::tray_icon_write(std::strerror(saved)));
  }
  app_indicator_set_icon_full(tray.indicator.get(), path.c_str(), tray.tooltip.c_str());
  if (!tray.icon_file.empty()) g_unlink(tray.icon_file.c_str());
  tray.icon_file = path;
  return {};
}

// An indicator always needs a menu; an empty one stands for none.
Status show_menu(AppInner& app, Tray& tray, std::shared_ptr<MenuNode> menu) {
  return place_menu(app, tray.rid, std::move(menu), [indicator = tray.indicator.get()](GtkWidget* gtk_menu) {
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(indicator, GTK_MENU(gtk_menu));
  });
}

void on_scroll(AppIndicator*, gint delta, GdkScrollDirection direction, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  auto app = tray->app.lock();
  if (!app) return;
  const char* dir = direction == GDK_SCROLL_UP     ? "up"
                    : direction == GDK_SCROLL_DOWN ? "down"
                    : direction == GDK_SCROLL_LEFT ? "left"
                                                   : "right";
  deliver(*app, kTrayEvent, Json{{"id", tray->id}, {"type", "Scroll"}, {"delta", delta}, {"direction", dir}});
}

std::shared_ptr<Tray> find_by_id(AppInner& app, const Call& call, const std::string& id);

// The page's texts that a tray icon keeps.
std::uint64_t text_bytes(const Tray& tray) {
  return tray.id.size() + tray.tooltip.size() + tray.title.size() + tray.temp_dir.size();
}

// Replaces one of the tray's texts, charged to its page.
Status replace_text(Tray& tray, std::string& field, std::string value) {
  if (auto r = resize_resource(tray, tray.bytes - field.size() + value.size()); !r) return r;
  field = std::move(value);
  return {};
}

Result<std::shared_ptr<Tray>> tray_arg(AppInner& app, const Call& call) {
  auto rid = arg<std::uint32_t>(call, "rid");
  if (!rid) return fail(rid.error());
  return resource_as<Tray>(app, call, *rid, "a tray icon");
}

Result<std::string> absolute_dir(const Call& call, const std::string& path, std::string_view key) {
  if (path.empty() || path.front() != '/')
    return fail(msg::invalid_args(key, call.command, msg::path_not_absolute(path)));
  return path;
}

Result<Json> tray_new(AppInner& app, Call& call) {
  auto id = opt_arg<std::string>(call, "id");
  if (!id) return fail(id.error());
  auto icon = opt_arg<std::uint32_t>(call, "icon");
  if (!icon) return fail(icon.error());
  auto menu = opt_arg<std::uint32_t>(call, "menu");
  if (!menu) return fail(menu.error());
  auto tooltip = opt_arg<std::string>(call, "tooltip");
  if (!tooltip) return fail(tooltip.error());
  auto title = opt_arg<std::string>(call, "title");
  if (!title) return fail(title.error());
  auto temp_dir = opt_arg<std::string>(call, "tempDirPath");
  if (!temp_dir) return fail(temp_dir.error());
  auto as_template = opt_arg<bool>(call, "iconAsTemplate");
  if (!as_template) return fail(as_template.error());
  auto left_click = opt_arg<bool>(call, "showMenuOnLeftClick");
  if (!left_click) return fail(left_click.error());

  auto tray = std::make_shared<Tray>();
  tray->app = app.weak_from_this();
  if (*icon) {
    auto image = resource_as<Image>(app, call, **icon, "an image");
    if (!image) return fail(image.error());
    tray->icon = *image;
  }
  if (*menu) {
    auto node = menu_arg(app, call, "menu");
    if (!node) return fail(node.error());
    tray->menu = *node;
  }
  if (*temp_dir) {
    auto dir = absolute_dir(call, **temp_dir, "tempDirPath");
    if (!dir) return fail(dir.error());
    tray->temp_dir = *dir;
  }
  if (*id && find_by_id(app, call, **id)) return fail(msg::tray_id_taken(**id));
  tray->tooltip = tooltip->value_or("");
  tray->title = title->value_or("");
  tray->icon_as_template = as_template->value_or(false);
  tray->menu_on_left_click = left_click->value_or(true);

  tray->id = id->value_or("");
  tray->bytes = text_bytes(*tray);
  // A menu that would show too many items refuses the tray before an indicator is made for it.
  if (tray->menu)
    if (auto r = check_menu_copy(app, *tray->menu); !r) return fail(r.error());
  auto added = resources(app, call).add(tray);
  if (!added) return fail(added.error());
  const std::uint32_t rid = *added;
  if (tray->id.empty()) tray->id = std::to_string(rid);
  std::string indicator_id = std::format("{}-tray-{}", app.context.config.identifier, rid);
  tray->indicator.reset(
      app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  g_signal_connect(tray->indicator.get(), "scroll-event", G_CALLBACK(on_scroll), tray.get());
  Status shown = show_menu(app, *tray, tray->menu);
  if (shown) shown = show_icon(app, *tray);
  if (!shown) {
    resources(app, call).remove(rid);
    return fail(shown.error());
  }
  if (!tray->title.empty()) app_indicator_set_label(tray->indicator.get(), tray->title.c_str(), "");
  app_indicator_set_title(tray->indicator.get(), tray->tooltip.empty()
                                                     ? app.context.config.product_name.c_str()
                                                     : tray->tooltip.c_str());
  app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return Json{{"rid", rid}, {"id", tray->id}};
}

std::shared_ptr<Tray> find_by_id(AppInner& app, const Call& call, const std::string& id) {
  for (const auto& [rid, r] : resources(app, call).all())
    if (auto t = std::dynamic_pointer_cast<Tray>(r); t && t->id == id) return t;
  return nullptr;
}

using TrayChange = std::function<Result<Json>(AppInner&, Call&, Tray&)>;

Body on_tray(TrayChange change) {
  return [change](AppInner& app, Call& call) -> Result<Json> {
    auto tray = tray_arg(app, call);
    if (!tray) return fail(tray.error());
    return change(app, call, **tray);
  };
}

}  // namespace

void add_tray(Table& table) {
  add_group(
      table, "tray",
      {
          {"new", tray_new},
          {"get_by_id",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto id = arg<std::string>(call, "id");
             if (!id) return fail(id.error());
             auto tray = find_by_id(app, call, *id);
             return tray ? Json{{"rid", tray->rid}, {"id", tray->id}} : Json(nullptr);
           }},
          {"remove_by_id",
           [](AppInner& app, Call& call) -> Result<Json> {
             auto id = arg<std::string>(call, "id");
             if (!id) return fail(id.error());
             if (auto tray = find_by_id(app, call, *id)) resources(app, call).remove(tray->rid);
             return Json(nullptr);
           }},
          {"set_icon", on_tray([](AppInner& app, Call& call, Tray& tray) -> Result<Json> {
             auto rid = opt_arg<std::uint32_t>(call, "icon");
             if (!rid) return fail(rid.error());
             std::shared_ptr<Image> icon;
             if (*rid) {
               auto image = resource_as<Image>(app, call, **rid, "an image");
               if (!image) return fail(image.error());
               icon = *image;
             }
             tray.icon = icon;
             if (auto shown = show_icon(app, tray); !shown) return fail(shown.error());
             return Json(nullptr);
           })},
          {"set_menu", on_tray([](AppInner& app, Call& call, Tray& tray) -> Result<Json> {
             auto rid = opt_arg<std::uint32_t>(call, "menu");
             if (!rid) return fail(rid.error());
             std::shared_ptr<MenuNode> menu;
             if (*rid) {
               auto node = menu_arg(app, call, "menu");
               if (!node) return fail(node.error());
               menu = *node;
             }
             if (auto shown = show_menu(app, tray, menu); !shown) return fail(shown.error());
             tray.menu = menu;
             return Json(nullptr);
           })},
          {"set_tooltip", on_tray([](AppInner& app, Call& call, Tray& tray) -> Result<Json> {
             auto tooltip = opt_arg<std::string>(call, "tooltip");
             if (!tooltip) return fail(tooltip.error());
             if (auto r = replace_text(tray, tray.tooltip, tooltip->value_or("")); !r) return fail(r.error());
             app_indicator_set_title(tray.indicator.get(), tray.tooltip.empty()
                                                               ? app.context.config.product_name.c_str()
                                                               : tray.tooltip.c_str());
             return Json(nullptr);
           })},
          {"set_title", on_tray([](AppInner&, Call& call, Tray& tray) -> Result<Json> {
             auto title = opt_arg<std::string>(call, "title");
             if (!title) return fail(title.error());
             if (auto r = replace_text(tray, tray.title, title->value_or("")); !r) return fail(r.error());
             app_indicator_set_label(tray.indicator.get(), tray.title.c_str(), "");
             return Json(nullptr);
           })},
          {"set_visible", on_tray([](AppInner&, Call& call, Tray& tray) -> Result<Json> {
             auto visible = arg<bool>(call, "visible");
             if (!visible) return fail(visible.error());
             tray.visible = *visible;
             app_indicator_set_status(tray.indicator.get(),
                                      *visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
             return Json(nullptr);
           })},
          {"set_temp_dir_path", on_tray([](AppInner& app, Call& call, Tray& tray) -> Result<Json> {
             auto path = opt_arg<std::string>(call, "path");
             if (!path) return fail(path.error());
             std::string dir;
             if (*path) {
               auto checked = absolute_dir(call, **path, "path");
               if (!checked) return fail(checked.error());
               dir = *checked;
             }
             if (auto r = replace_text(tray, tray.temp_dir, dir); !r) return fail(r.error());
             if (auto shown = show_icon(app, tray); !shown) return fail(shown.error());
             return Json(nullptr);
           })},
          {"set_icon_as_template", on_tray([](AppInner&, Call& call, Tray& tray) -> Result<Json> {
             auto value = arg<bool>(call, "asTemplate");
             if (!value) return fail(value.error());
             tray.icon_as_template = *value;
             return Json(nullptr);
           })},
          {"set_icon_template_on_change", on_tray([](AppInner&, Call& call, Tray& tray) -> Result<Json> {
             auto value = arg<bool>(call, "asTemplate");
             if (!value) return fail(value.error());
             tray.template_on_change = *value;
             return Json(nullptr);
           })},
          {"set_show_menu_on_left_click", on_tray([](AppInner&, Call& call, Tray& tray) -> Result<Json> {
             auto value = arg<bool>(call, "onLeftClick");
             if (!value) return fail(value.error());
             tray.menu_on_left_click = *value;
             return Json(nullptr);
           })},
      });
}

}  // namespace kurlo::shell::builtins
