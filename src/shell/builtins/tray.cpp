// Tray icons over the status-notifier protocol (libayatana-appindicator), which falls back to the
// XEmbed system tray where no status-notifier host runs. Indicators take icons as files, so each
// icon is written as a PNG into the tray's folder: a folder that exists, never one made for a page.
// A page holds a few tray icons; their files count in its bytes and go with the tray or the page.
#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>

#include "shell/builtins/menu/menu.hpp"
#include "shell/builtins/tray_icon_files.hpp"
#include "shell/builtins/tray_picture.hpp"

namespace kurlo::shell::builtins {
namespace {

// More than a till shows; each is an indicator, a menu copy and an icon file.
constexpr std::size_t kMaxPageTrays = 16;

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
  // The folder the page named, as its canonical path; empty for the shell's own.
  std::string temp_dir;
  std::string icon_file;
  std::uint64_t icon_bytes = 0;
  // The picture in `icon_file`, and the folder that holds it.
  std::shared_ptr<const std::string> shown;
  std::string shown_dir;
  // The tray host's next word of a new icon file, if one is due.
  guint icon_notice = 0;

  ~Tray() override {
    if (icon_notice != 0) g_source_remove(icon_notice);
    auto a = app.lock();
    if (a) remove_menu_place(*a, rid);
    if (indicator) {
      g_signal_handlers_disconnect_by_data(indicator.get(), this);
      app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    }
    if (icon_file.empty()) return;
    if (a) {
      remove_tray_icon_file(*a, icon_file);
    } else {
      g_unlink(icon_file.c_str());
    }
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

// The application's icon as trays show it, encoded once.
struct DefaultTrayIcon {
  std::shared_ptr<const std::string> png;
};

// The page's texts that a tray icon keeps.
std::uint64_t text_bytes(const Tray& tray) {
  return tray.id.size() + tray.tooltip.size() + tray.title.size() + tray.temp_dir.size();
}

Result<std::shared_ptr<const std::string>> encode_png(GdkPixbuf* picture) {
  auto png = tray_picture_png(picture);
  if (!png) return fail(msg::tray_icon_write("the picture cannot be prepared"));
  return png;
}

// The tray's picture, or the application's icon, as PNG bytes; none where the application has no
// icon either. Each picture is scaled and encoded once, however many trays show it how many times;
// the bytes count in its page's with the pixels. Images never change, so neither do their bytes.
Result<std::shared_ptr<const std::string>> encode_icon(AppInner& app, const Tray& tray) {
  if (tray.icon) {
    Image& image = *tray.icon;
    if (!image.tray_png) {
      auto png = encode_png(image.pixbuf.get());
      if (!png) return fail(png.error());
      if (auto r = resize_resource(image, image.bytes + (*png)->size()); !r) return fail(r.error());
      image.tray_png = std::move(*png);
    }
    return image.tray_png;
  }
  if (app.context.default_icon.empty()) return std::shared_ptr<const std::string>();
  auto& cached = builtin_state<DefaultTrayIcon>(app);
  if (!cached.png) {
    auto png = encode_png(default_icon(app).get());
    if (!png) return fail(png.error());
    cached.png = std::move(*png);
  }
  return cached.png;
}

// Icon files a page's trays copy into a folder on another file system (moving between folders of one
// file system writes nothing): a few a second, so that trays moved back and forth write at most
// about a megabyte a second for the page.
constexpr std::size_t kMaxPageCopies = 4;
constexpr auto kCopySpan = std::chrono::seconds(1);

struct TrayCopies {
  std::deque<std::chrono::steady_clock::time_point> recent;

  Status take() {
    const auto now = std::chrono::steady_clock::now();
    while (!recent.empty() && now - recent.front() >= kCopySpan) recent.pop_front();
    if (recent.size() >= kMaxPageCopies) return fail(msg::tray_copy_limit(kMaxPageCopies));
    recent.push_back(now);
    return {};
  }
};

// The tray host reads an icon file when it is told of it, and that reading costs the main thread as
// much as making the picture did. It is told at most 10 times a second for each tray, always of the
// file the tray holds by then: a page that moves or changes icons in a loop costs the move only.
constexpr guint kIconNoticeMs = 100;

gboolean notice_icon(gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  tray.icon_notice = 0;
  app_indicator_set_icon_full(tray.indicator.get(), tray.icon_file.c_str(), tray.tooltip.c_str());
  return G_SOURCE_REMOVE;
}

void show_file(Tray& tray, const std::string& path, const std::string& dir) {
  tray.icon_file = path;
  tray.shown_dir = dir;
  if (tray.icon_notice == 0) tray.icon_notice = g_timeout_add(kIconNoticeMs, notice_icon, &tray);
}

// The picture the tray shows, already in a file, goes to `dir`: renamed where the folders share a
// file system; elsewhere written anew, a few times a second at most. Answers whether it moved.
Result<bool> move_icon(AppInner& app, Resources& page, Tray& tray, const std::string& dir) {
  auto moved = move_tray_icon_file(app, tray.icon_file, dir);
  if (!moved) return fail(msg::tray_icon_write(moved.error()));
  if (!*moved) {
    if (auto taken = page.attached<TrayCopies>().take(); !taken) return fail(taken.error());
    return false;
  }
  show_file(tray, **moved, dir);
  return true;
}

// Writes the icon to a new file (never over an existing one) and shows it; the old file goes. The
// file counts in the page's bytes for as long as it exists. The same picture in the same folder is
// left as it is, while its file is there: nothing is written and the tray host reads nothing again;
// in another folder it moves there.
Status put_icon(AppInner& app, Resources& page, Tray& tray, const std::shared_ptr<const std::string>& png) {
  if (!png) return {};
  const std::string dir = tray.temp_dir.empty() ? default_temp_dir(app) : tray.temp_dir;
  const bool shown = !tray.icon_file.empty() && tray.shown && (tray.shown == png || *tray.shown == *png) &&
                     access(tray.icon_file.c_str(), F_OK) == 0;
  if (shown && tray.shown_dir == dir) return {};
  // The shell's own folder, made on first use.
  if (tray.temp_dir.empty() && g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(msg::tray_icon_write(std::strerror(errno)));
  if (shown) {
    auto moved = move_icon(app, page, tray, dir);
    if (!moved) return fail(moved.error());
    if (*moved) return {};
  }
  if (auto r = resize_resource(tray, text_bytes(tray) + tray.icon_bytes + png->size()); !r) return r;
  auto path =
      write_tray_icon_file(app, dir, {reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
  if (!path) {
    (void)resize_resource(tray, text_bytes(tray) + tray.icon_bytes);
    return fail(msg::tray_icon_write(path.error()));
  }
  const std::string old_file = tray.icon_file;
  show_file(tray, *path, dir);
  if (!old_file.empty()) remove_tray_icon_file(app, old_file);
  tray.icon_bytes = png->size();
  tray.shown = png;
  (void)resize_resource(tray, text_bytes(tray) + tray.icon_bytes);
  return {};
}

Status show_icon(AppInner& app, Resources& page, Tray& tray) {
  auto png = encode_icon(app, tray);
  if (!png) return fail(png.error());
  return put_icon(app, page, tray, *png);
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

// Replaces one of the tray's texts, charged to its page.
Status replace_text(Tray& tray, std::string& field, std::string value) {
  if (text_chars(value) > kMaxShownTextChars) return fail(msg::tray_text_limit(kMaxShownTextChars));
  if (auto r = resize_resource(tray, tray.bytes - field.size() + value.size()); !r) return r;
  field = std::move(value);
  return {};
}

Result<std::shared_ptr<Tray>> tray_arg(AppInner& app, const Call& call) {
  auto rid = arg<std::uint32_t>(call, "rid");
  if (!rid) return fail(rid.error());
  return resource_as<Tray>(app, call, *rid, "a tray icon");
}

// The longest folder path taken: what the system takes as a path (PATH_MAX with its terminating
// zero). Nothing longer names a folder; a page's longer text is refused before it is looked at.
constexpr std::size_t kMaxFolderPath = PATH_MAX - 1;

// A folder that exists and that this user may write: the shell makes no folder for a page. It is
// kept as its canonical path, without `.`, `..`, repeated slashes or symbolic links: one folder has
// one name however the page spelled it, that name is no longer than the system's, and the folder
// written later is the one checked now, wherever a link in the page's path points by then.
Result<std::string> existing_dir(const Call& call, const std::string& path, std::string_view key) {
  if (path.empty() || path.front() != '/')
    return fail(msg::invalid_args(key, call.command, msg::path_not_absolute(path)));
  if (path.size() > kMaxFolderPath)
    return fail(msg::invalid_args(key, call.command, msg::folder_path_too_long(kMaxFolderPath)));
  // A name with a NUL in it would name another folder to the system.
  if (path.find('\0') != std::string::npos)
    return fail(msg::invalid_args(key, call.command, msg::folder_missing(path)));
  std::unique_ptr<char, decltype(&std::free)> canonical(realpath(path.c_str(), nullptr), &std::free);
  if (!canonical) {
    if (errno == ENOENT || errno == ENOTDIR)
      return fail(msg::invalid_args(key, call.command, msg::folder_missing(path)));
    return fail(msg::invalid_args(key, call.command, std::strerror(errno)));
  }
  struct stat st {};
  if (stat(canonical.get(), &st) != 0)
    return fail(msg::invalid_args(key, call.command, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(msg::invalid_args(key, call.command, msg::not_a_folder(path)));
  if (access(canonical.get(), W_OK | X_OK) != 0)
    return fail(msg::invalid_args(key, call.command, msg::folder_not_writable(path)));
  return std::string(canonical.get());
}

std::size_t tray_count(AppInner& app, const Call& call) {
  const auto& all = resources(app, call).all();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
    return dynamic_cast<const Tray*>(r.second.get()) != nullptr;
  }));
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
  if (text_chars(tooltip->value_or("")) > kMaxShownTextChars ||
      text_chars(title->value_or("")) > kMaxShownTextChars)
    return fail(msg::tray_text_limit(kMaxShownTextChars));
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
    auto dir = existing_dir(call, **temp_dir, "tempDirPath");
    if (!dir) return fail(dir.error());
    tray->temp_dir = *dir;
  }
  if (*id && find_by_id(app, call, **id)) return fail(msg::tray_id_taken(**id));
  if (tray_count(app, call) >= kMaxPageTrays) return fail(msg::tray_count_limit(kMaxPageTrays));
  tray->tooltip = tooltip->value_or("");
  tray->title = title->value_or("");
  tray->icon_as_template = as_template->value_or(false);
  tray->menu_on_left_click = left_click->value_or(true);

  tray->id = id->value_or("");
  tray->bytes = text_bytes(*tray);
  // Everything that can refuse the tray is asked before an indicator is made for it.
  if (tray->menu)
    if (auto r = check_menu_copy(app, *tray->menu); !r) return fail(r.error());
  auto png = encode_icon(app, *tray);
  if (!png) return fail(png.error());
  const std::uint64_t file_bytes = *png ? (*png)->size() : 0;
  if (auto r = resources(app, call).check_bytes(tray->bytes + file_bytes); !r) return fail(r.error());
  auto added = resources(app, call).add(tray);
  if (!added) return fail(added.error());
  const std::uint32_t rid = *added;
  if (tray->id.empty()) tray->id = std::to_string(rid);
  std::string indicator_id = std::format("{}-tray-{}", app.context.config.identifier, rid);
  tray->indicator.reset(
      app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  g_signal_connect(tray->indicator.get(), "scroll-event", G_CALLBACK(on_scroll), tray.get());
  Status shown = show_menu(app, *tray, tray->menu);
  if (shown) shown = put_icon(app, resources(app, call), *tray, *png);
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
             std::swap(tray.icon, icon);
             if (auto shown = show_icon(app, resources(app, call), tray); !shown) {
               tray.icon = icon;
               return fail(shown.error());
             }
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
               auto checked = existing_dir(call, **path, "path");
               if (!checked) return fail(checked.error());
               dir = *checked;
             }
             std::string before = tray.temp_dir;
             if (auto r = replace_text(tray, tray.temp_dir, dir); !r) return fail(r.error());
             if (auto shown = show_icon(app, resources(app, call), tray); !shown) {
               (void)replace_text(tray, tray.temp_dir, std::move(before));
               return fail(shown.error());
             }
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
