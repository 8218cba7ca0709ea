// Path helpers with the semantics of Node's POSIX `path` module, which web developers know, and the
// well-known folders of this desktop.
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

// Resolves "." and ".." segments; ".." above the start is kept only when allowed.
std::string normalize_segments(std::string_view path, bool allow_above_root) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` lets the last step see the text after the final slash, which is empty when the path ends
  // in one. Each step moves `start` past a slash, so the loop ends once `start` passes the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // Empty parts (from "//" or a leading or trailing slash) and "." add nothing, so "a//./b"
    // gives "a/b".
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." cancels only a real name. After a kept ".." it stacks, so "../../a" stays as it is
      // when going above the start is allowed, and becomes "a" when it is not.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (allow_above_root) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  bool trailing = path.back() == '/';
  // An absolute path cannot climb above the root, so "/../a" gives "/a". A relative path keeps its
  // leading ".." segments.
  std::string out = normalize_segments(path, !absolute);
  // Everything cancelled: "/a/.." gives "/", "a/.." gives "." and "a/../" gives "./".
  if (out.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  // A trailing slash survives normalization: "a/b/../" gives "a/".
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

// Joins the non-empty parts with slashes and normalizes once. A later absolute part does not
// restart the path as it does in resolve, so {"a", "/b"} gives "a/b". Input with only empty parts
// gives ".".
std::string join(std::span<const std::string_view> paths) {
  std::string joined;
  for (const auto p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? "." : normalize(joined);
}

std::string join(std::initializer_list<std::string_view> paths) {
  return join(std::span(paths.begin(), paths.size()));
}

// Only the paths from the last absolute one on count (after the working folder when none is
// absolute); they are joined once, front to back, so each byte is copied once.
std::string resolve(std::span<const std::string_view> paths) {
  std::size_t first = 0;
  bool absolute = false;
  // Scans from the back for the last absolute part; `first` stays 0 when there is none.
  for (std::size_t i = paths.size(); i-- > 0;) {
    if (!paths[i].empty() && paths[i].front() == '/') {
      first = i;
      absolute = true;
      break;
    }
  }
  std::string resolved;
  // With no absolute part, the working folder goes in front. If it cannot be read, the string
  // stays empty and the result is relative, keeping any leading "..".
  if (!absolute) {
    std::error_code ec;
    resolved = std::filesystem::current_path(ec).string();
    absolute = !resolved.empty() && resolved.front() == '/';
  }
  // Example: {"a", "/b", "c/../d"} starts at index 1 and gives "/b/d"; {"x"} in "/home/u" gives
  // "/home/u/x".
  for (std::size_t i = first; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    if (!resolved.empty()) resolved += '/';
    resolved += paths[i];
  }
  // Unlike normalize, this drops a trailing slash: {"/a/"} gives "/a".
  std::string out = normalize_segments(resolved, !absolute);
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  bool root = path.front() == '/';
  // `end` is where the answer is cut; `matched_slash` stays true while the scan is still in the
  // trailing slashes.
  std::ptrdiff_t end = -1;
  bool matched_slash = true;
  // Index 0 is never examined, so a leading slash is never the cut: "/a" gives "/" and "a" gives
  // ".".
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(path.size()) - 1; i >= 1; --i) {
    // The first slash to the left of a non-slash character ends the scan: "/a/b/" cuts at index 2
    // and gives "/a".
    if (path[i] == '/') {
      if (!matched_slash) {
        end = i;
        break;
      }
    } else {
      matched_slash = false;
    }
  }
  if (end == -1) return root ? "/" : ".";
  // A path that starts with two slashes and whose cut falls at index 1 keeps both: "//a" gives
  // "//".
  if (root && end == 1) return "//";
  return std::string(path.substr(0, end));
}

std::string basename(std::string_view path, const std::optional<std::string>& ext) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Finds the last slash before `end`. Trailing slashes are already skipped, so "/a/b.txt/" has
  // end 8, start 3 and gives "b.txt". With no slash, or with only slashes (end 0), the name starts
  // at 0.
  std::size_t start = path.rfind('/', end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos || end == 0 ? 0 : start + 1;
  std::string base(path.substr(start, end - start));
  // The suffix is removed only if it is non-empty and shorter than the name: ("b.txt", ".txt")
  // gives "b", but (".txt", ".txt") stays ".txt".
  if (ext && !ext->empty() && base != *ext && base.ends_with(*ext)) base.resize(base.size() - ext->size());
  return base;
}

std::string extname(std::string_view path) {
  // `start_dot` is the last dot of the last part, `start_part` is the part's first index, and
  // `end` is one past its last non-slash character.
  std::ptrdiff_t start_dot = -1, start_part = 0, end = -1;
  bool matched_slash = true;
  // Stays 0 while no character precedes `start_dot` in the part. After that it is 1 or -1 for
  // whether the latest character scanned is a dot, so at the end it reflects the part's first
  // character.
  int pre_dot_state = 0;
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(path.size()) - 1; i >= 0; --i) {
    char c = path[i];
    if (c == '/') {
      if (!matched_slash) {
        start_part = i + 1;
        break;
      }
      continue;
    }
    if (end == -1) {
      matched_slash = false;
      end = i + 1;
    }
    if (c == '.') {
      if (start_dot == -1) {
        start_dot = i;
      } else if (pre_dot_state != 1) {
        pre_dot_state = 1;
      }
    } else if (start_dot != -1) {
      pre_dot_state = -1;
    }
  }
  // There is no extension when there is no dot, no text, a dot that starts the part (".bashrc"),
  // or a part that is exactly "..". Example: in "a/.." `start_dot` 3 equals `end` - 1 and
  // `start_part` + 1, so it gives "".
  if (start_dot == -1 || end == -1 || pre_dot_state == 0 ||
      (pre_dot_state == 1 && start_dot == end - 1 && start_dot == start_part + 1))
    return "";
  // Takes the text from the last dot to the end of the part: "a.b.c" gives ".c", "file." gives "."
  // and "..." gives ".".
  return std::string(path.substr(start_dot, end - start_dot));
}

std::string executable_dir() {
  std::error_code ec;
  // Reads the link to the running binary; on any error the answer is empty and the caller reports
  // the folder as missing.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

Result<std::string> special(GUserDirectory which, std::string_view name) {
  const char* dir = g_get_user_special_dir(which);
  // A null answer becomes the named error rather than an empty path.
  if (!dir) return fail(msg::no_directory(name));
  return std::string(dir);
}

Result<std::string> directory(const AppInner& app, std::string_view name) {
  // The app* names append this configured identifier to the matching per-user base folder;
  // "appLog" also adds "logs".
  const std::string& id = app.context.config.identifier;
  if (name == "home") return std::string(g_get_home_dir());
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC, name);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP, name);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS, name);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD, name);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES, name);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE, name);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES, name);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS, name);
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "runtime") return std::string(g_get_user_runtime_dir());
  if (name == "font") return join({g_get_user_data_dir(), "fonts"});
  if (name == "temp") return std::string(g_get_tmp_dir());
  // Both names answer the folder that holds the running binary.
  if (name == "resource" || name == "executable") {
    std::string dir = executable_dir();
    if (dir.empty()) return fail(msg::no_directory(name));
    return dir;
  }
  if (name == "appConfig") return join({g_get_user_config_dir(), id});
  if (name == "appData" || name == "appLocalData") return join({g_get_user_data_dir(), id});
  if (name == "appCache") return join({g_get_user_cache_dir(), id});
  if (name == "appLog") return join({g_get_user_data_dir(), id, "logs"});
  // An empty error marks a name that no branch matched. resolve_directory then answers with the
  // list of known names, while a non-empty error passes on unchanged.
  return fail(std::string());
}

// The `paths` argument, read in place: a list of a million segments is not copied once more.
Result<std::vector<std::string_view>> paths_arg(const Call& call) {
  // A null payload reads as an empty object, so it fails below with the missing-key error.
  auto payload = object_payload(call, "paths");
  if (!payload) return fail(payload.error());
  auto it = (*payload)->find("paths");
  if (it == (*payload)->end())
    return fail(msg::invalid_args("paths", call.command, msg::missing_key(call.command, "paths")));
  if (!it->is_array())
    return fail(msg::invalid_args("paths", call.command, reason::invalid_type(*it, "a sequence")));
  std::vector<std::string_view> paths;
  paths.reserve(it->size());
  for (const auto& path : *it) {
    if (!path.is_string())
      return fail(msg::invalid_args("paths", call.command, reason::invalid_type(path, "a string")));
    // The views point into strings of the call's payload, so the answer must not outlive `call`.
    paths.emplace_back(path.get_ref<const std::string&>());
  }
  return paths;
}

// The names listed when a directory name is unknown, sorted. There is one entry for each name
// directory() accepts, and a name added there belongs here too.
const std::vector<std::string_view> kDirectories = {
    "appCache", "appConfig", "appData",  "appLocalData", "appLog",     "audio",    "cache", "config",
    "data",     "desktop",   "document", "download",     "executable", "font",     "home",  "localData",
    "picture",  "public",    "resource", "runtime",      "temp",       "template", "video"};

}  // namespace

void add_path(Table& table) {
  add_group(table, "path",
            {
                {"resolve_directory",
                 [](AppInner& app, Call& call) -> Result<Json> {
                   auto name = arg<std::string>(call, "directory");
                   if (!name) return fail(name.error());
                   auto extra = opt_arg<std::string>(call, "path");
                   if (!extra) return fail(extra.error());
                   auto dir = directory(app, *name);
                   if (!dir) {
                     if (!dir.error().empty()) return fail(dir.error());
                     return fail(msg::invalid_args("directory", call.command,
                                                   reason::unknown_variant(*name, kDirectories)));
                   }
                   // An optional `path` is joined onto the folder and the result normalized:
                   // "a/./b" after "/home/u" gives "/home/u/a/b".
                   return Json(*extra ? join({*dir, **extra}) : *dir);
                 }},
                {"resolve",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto paths = paths_arg(call);
                   if (!paths) return fail(paths.error());
                   return Json(resolve(*paths));
                 }},
                {"normalize",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto path = arg<std::string>(call, "path");
                   if (!path) return fail(path.error());
                   return Json(normalize(*path));
                 }},
                {"join",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto paths = paths_arg(call);
                   if (!paths) return fail(paths.error());
                   return Json(join(*paths));
                 }},
                {"dirname",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto path = arg<std::string>(call, "path");
                   if (!path) return fail(path.error());
                   return Json(dirname(*path));
                 }},
                {"extname",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto path = arg<std::string>(call, "path");
                   if (!path) return fail(path.error());
                   return Json(extname(*path));
                 }},
                {"basename",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto path = arg<std::string>(call, "path");
                   if (!path) return fail(path.error());
                   auto ext = opt_arg<std::string>(call, "ext");
                   if (!ext) return fail(ext.error());
                   return Json(basename(*path, *ext));
                 }},
                {"is_absolute",
                 [](AppInner&, Call& call) -> Result<Json> {
                   auto path = arg<std::string>(call, "path");
                   if (!path) return fail(path.error());
                   // Only a leading slash makes a path absolute; the empty path is relative.
                   return Json(!path->empty() && path->front() == '/');
                 }},
            });
}

}  // namespace kurlo::shell::builtins
