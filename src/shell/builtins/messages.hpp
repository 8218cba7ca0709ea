// The texts that pages receive from the framework's built-in commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <format>
#include <string>
#include <string_view>

namespace kurlo::shell::builtins::msg {

// Every argument error has this shape; the reason is often built by another helper, for instance
// "invalid args `items` for command `X`: " followed by that reason.
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return std::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
// In items_arg this text is the reason inside invalid_args, so the command and key show twice in
// the final message.
inline std::string missing_key(std::string_view command, std::string_view key) {
  return std::format("command {} missing required key {}", command, key);
}
// For a call that carried raw bytes where a value under `key` was expected.
inline std::string bytes_payload(std::string_view command, std::string_view key) {
  return std::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                     key);
}
inline std::string resource_not_found(std::uint32_t rid) {
  return std::format("resource id {} not found", rid);
}
// `kind` is a phrase with its article, such as "a menu item", giving "resource id 7 is not a menu
// item".
inline std::string resource_kind(std::uint32_t rid, std::string_view kind) {
  return std::format("resource id {} is not {}", rid, kind);
}
// The count and memory limits below speak for one page; pages_memory_limit speaks for the budget
// that the pages of all windows share.
inline std::string resource_count_limit(std::uint32_t limit) {
  return std::format("resource count limit reached: this page already holds {} resources", limit);
}
// All three figures are in bytes: what the new resource needs, what this page has left and the
// page's whole budget.
inline std::string resource_memory_limit(std::uint64_t needed, std::uint64_t left, std::uint64_t limit) {
  return std::format(
      "resource memory limit reached: {} bytes are needed but only {} of this page's {} bytes are left",
      needed, left, limit);
}
inline std::string pages_memory_limit(std::uint64_t needed, std::uint64_t left, std::uint64_t limit) {
  return std::format(
      "resource memory limit reached: {} bytes are needed but only {} of the {} bytes that the pages of all "
      "windows share are left",
      needed, left, limit);
}
inline std::string window_not_found(std::string_view label) {
  return std::format("window `{}` not found", label);
}
inline std::string webview_not_found(std::string_view label) {
  return std::format("webview `{}` not found", label);
}
// Lists the characters an event name may use; a name too long gets event_name_too_long instead,
// which gives its limit in bytes.
inline std::string invalid_event_name(std::string_view name) {
  return std::format("invalid event name `{}`: use only alphanumeric characters, `-`, `/`, `:` and `_`",
                     name);
}
inline std::string event_name_too_long(std::size_t limit) {
  return std::format("invalid event name: longer than {} bytes", limit);
}
// A fixed text; callers that need a std::string build one, as popup.cpp does with kMenuNotShown.
inline constexpr std::string_view kTooManyListeners = "too many event listeners in this window";
// For a name that the shell reserves: pages may listen to it but not emit it.
inline std::string shell_event(std::string_view name) {
  return std::format("event `{}` is emitted by the shell only: pages may listen to it but not emit it", name);
}
inline std::string not_app_event(std::string_view name) {
  return std::format("`{}` is not an application event", name);
}

// The decoder texts below pass through here, so each reads "cannot decode the image: " and then
// its own part.
inline std::string image_decode(std::string_view reason) {
  return std::format("cannot decode the image: {}", reason);
}
inline std::string image_read(std::string_view path, std::string_view reason) {
  return std::format("cannot read the image {}: {}", path, reason);
}
inline std::string image_too_large(std::uint64_t width, std::uint64_t height) {
  return std::format("image of {}x{} pixels is larger than allowed", width, height);
}
inline constexpr std::string_view kImageNotSupported = "not a PNG, JPEG or ICO image";
inline std::string image_scan_limit(std::uint32_t limit) {
  return std::format("image scan limit reached: this JPEG has more than {} scans", limit);
}
// Wall-clock time in milliseconds; image_processor_limit gives processor time in milliseconds.
inline std::string image_time_limit(long long milliseconds) {
  return std::format("image decoding time limit reached: this image takes more than {} ms to decode",
                     milliseconds);
}
inline std::string image_processor_limit(long long milliseconds) {
  return std::format(
      "image decoding time limit reached: this image takes more than {} ms of processor time to decode",
      milliseconds);
}
// The limit is given in mebibytes, not bytes.
inline std::string image_memory_limit(std::size_t mebibytes) {
  return std::format("image decoding memory limit reached: this image needs more than {} MiB to decode",
                     mebibytes);
}
inline std::string image_decoder_not_started(std::string_view path, std::string_view reason) {
  return image_decode(std::format("the image decoder {} cannot be started: {}", path, reason));
}
inline std::string image_decoder_crashed(std::string_view how) {
  return image_decode(std::format("the image decoder crashed ({})", how));
}
inline std::string image_decoder_garbled() { return image_decode("the image decoder gave no usable answer"); }
// Two limits on the same queue: the number of images waiting and the bytes they would hold.
inline std::string image_queue_limit(std::size_t limit) {
  return std::format(
      "image decoding queue limit reached: this page already has {} images waiting to be decoded", limit);
}
inline std::string image_queue_bytes_limit(std::uint64_t limit) {
  return std::format(
      "image decoding queue limit reached: the images this page has waiting to be decoded would hold "
      "more than {} bytes",
      limit);
}
// `expected` is width × height × 4 as a uint64: a 2×3 image expects 24 bytes.
inline std::string rgba_length(std::size_t got, std::uint64_t expected) {
  return std::format("the RGBA data holds {} bytes but width x height x 4 is {}", got, expected);
}
inline constexpr std::string_view kImageEmpty = "an image must be at least 1x1 pixels";
inline std::string path_not_absolute(std::string_view path) {
  return std::format("path `{}` is not absolute", path);
}

// For an item that would contain the menu it is added to, as items_arg checks.
inline std::string menu_cycle(std::uint32_t item, std::uint32_t menu) {
  return std::format("menu item {} cannot be added to {}: it would contain itself", item, menu);
}
inline std::string not_a_container(std::uint32_t rid) {
  return std::format("resource id {} is not a menu or submenu", rid);
}
inline std::string not_in_menu(std::uint32_t item, std::uint32_t menu) {
  return std::format("menu item {} is not in menu {}", item, menu);
}
// `count` is the number of items the menu holds.
inline std::string position_out_of_range(std::size_t position, std::size_t count) {
  return std::format("position {} is out of range for a menu of {} items", position, count);
}
inline std::string no_text(std::uint32_t rid) { return std::format("menu item {} has no text", rid); }
inline std::string not_checkable(std::uint32_t rid) {
  return std::format("menu item {} is not a check item", rid);
}
inline std::string no_icon(std::uint32_t rid) { return std::format("menu item {} is not an icon item", rid); }
inline std::string no_enabled(std::uint32_t rid) {
  return std::format("menu item {} cannot be enabled or disabled", rid);
}
inline std::string bad_accelerator(std::string_view text) {
  return std::format("invalid accelerator `{}`", text);
}
inline std::string menu_too_deep(std::uint32_t rid, std::size_t limit) {
  return std::format("menu item {} would nest menus deeper than {} levels", rid, limit);
}
inline std::string menu_too_large(std::uint32_t rid, std::uint64_t limit) {
  return std::format("menu item {} would make a menu of more than {} items", rid, limit);
}
// A root menu is required, as menu_arg checks; submenu_required is for a root menu given where
// only a submenu or item may go, as in create_node and items_arg.
inline std::string root_menu_required(std::uint32_t rid) {
  return std::format("resource id {} is not a menu", rid);
}
inline std::string submenu_required(std::uint32_t rid) {
  return std::format("resource id {} is not a submenu", rid);
}
// Used by the pop-up code when the window is gone, GTK does not show the menu, or a page's
// document goes before its pop-up shows.
inline constexpr std::string_view kMenuNotShown = "the menu could not be shown";
// The limit counts characters, matching text_chars in create_node.
inline std::string menu_text_limit(std::size_t limit) {
  return std::format("menu text limit reached: a menu item's text may hold at most {} characters", limit);
}
// One limit over all of a page's menu bars, tray icons and pop-ups together.
inline std::string shown_menu_items_limit(std::uint64_t limit) {
  return std::format(
      "shown menu item limit reached: this page may show at most {} menu items in all its menu bars, tray "
      "icons and pop-ups",
      limit);
}

inline std::string tray_id_taken(std::string_view id) {
  return std::format("a tray icon with id `{}` exists", id);
}
inline std::string tray_icon_write(std::string_view reason) {
  return std::format("cannot write the tray icon file: {}", reason);
}
inline std::string tray_text_limit(std::size_t limit) {
  return std::format("tray text limit reached: a tray icon's tooltip or title may hold at most {} characters",
                     limit);
}
inline std::string tray_count_limit(std::size_t limit) {
  return std::format("tray icon limit reached: this page already holds {} tray icons", limit);
}
// Counts moves in the last second to a folder on another file system.
inline std::string tray_copy_limit(std::size_t limit) {
  return std::format(
      "tray icon copy limit reached: this page's tray icons already moved {} times in the last second to a "
      "folder on another file system",
      limit);
}
// The folder texts take the path as given; folder_path_too_long gives only the limit in bytes.
inline std::string folder_missing(std::string_view path) {
  return std::format("folder `{}` does not exist", path);
}
inline std::string not_a_folder(std::string_view path) { return std::format("`{}` is not a folder", path); }
inline std::string folder_path_too_long(std::size_t limit) {
  return std::format("the folder path is longer than {} bytes", limit);
}
inline std::string folder_not_writable(std::string_view path) {
  return std::format("folder `{}` is not writable", path);
}

// Opening addresses as a whole is off; open_refused is for one address the application may not
// open.
inline constexpr std::string_view kOpenDisabled = "opening addresses is not enabled";
inline std::string open_refused(std::string_view url) {
  return std::format("`{}` is not an address this application may open", url);
}
inline constexpr std::string_view kOpenWithRefused = "opening with a chosen program is not allowed";
inline std::string open_failed(std::string_view reason) {
  return std::format("cannot open the address: {}", reason);
}
// The opener as a whole: the open command, open_external and links that open a new window.
inline std::string mail_attachment_refused(std::string_view url, std::string_view parameter) {
  // The address is cut to its first 200 bytes, with "…" after it, so a long address does not swamp
  // the message.
  constexpr std::size_t kShown = 200;
  const std::string shown = url.size() > kShown ? std::string(url.substr(0, kShown)) + "…" : std::string(url);
  return std::format("`{}` asks the mail program to attach a file (`{}`): such mail links are not opened",
                     shown, parameter);
}
// `seconds` is the window in which `limit` addresses were already opened.
inline std::string handler_start_limit(std::size_t limit, long long seconds) {
  return std::format(
      "address opening limit reached: the shell already opened {} addresses in the last {} seconds", limit,
      seconds);
}

// `which` names the folder asked for, such as its kind.
inline std::string no_directory(std::string_view which) {
  return std::format("the {} folder is not known on this system", which);
}

}  // namespace kurlo::shell::builtins::msg

// Texts shown to people: the default menu.
namespace kurlo::shell::builtins::text {
// Labels of the default menu, used as written, in Spanish: the Edit menu and its items.
inline constexpr const char* kEdit = "Editar";
inline constexpr const char* kUndo = "Deshacer";
inline constexpr const char* kRedo = "Rehacer";
inline constexpr const char* kCut = "Cortar";
inline constexpr const char* kCopy = "Copiar";
inline constexpr const char* kPaste = "Pegar";
inline constexpr const char* kSelectAll = "Seleccionar todo";
// The Window menu and its items.
inline constexpr const char* kWindow = "Ventana";
inline constexpr const char* kMinimize = "Minimizar";
inline constexpr const char* kMaximize = "Maximizar";
inline constexpr const char* kFullscreen = "Pantalla completa";
}  // namespace kurlo::shell::builtins::text
