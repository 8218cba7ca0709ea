#include "shell/builtins/tray_icon_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace kurlo::shell::builtins {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

constexpr std::string_view kLockSuffix = ".lock";

// This process's list: a token no other process has, the lock it holds, the folders the list on
// disk names and the files this process made.
struct TrayIconFiles {
  TrayIconFiles() = default;
  TrayIconFiles(const TrayIconFiles&) = delete;
  TrayIconFiles& operator=(const TrayIconFiles&) = delete;
  ~TrayIconFiles() { close(); }
  // Removes every file of this process, its list and its lock.
  void close();

  std::string dir;
  std::string token;
  File lock;
  // Folders holding files of this process, with how many.
  std::map<std::string, std::size_t> folders;
  std::set<std::string> files;
  // The folders the list on disk names: those above, and until the next rewrite those emptied.
  std::set<std::string> listed;
  std::uint64_t next = 0;
  // The rewrite that the main loop will make, if one is due.
  guint rewrite = 0;

  std::string lock_path() const { return std::format("{}/{}{}", dir, token, kLockSuffix); }
  std::string list_path() const { return std::format("{}/{}.list", dir, token); }
};

std::string lists_dir(const AppInner& app) {
  return std::format("{}/{}/tray-icons", g_get_user_data_dir(), app.context.config.identifier);
}

// The descriptor's file is still the one at `path`: a process that cleaned up after it (having
// taken its lock first) has not removed it.
bool still_linked(FILE* f, const std::string& path) {
  struct stat held {
  }, named{};
  return fstat(fileno(f), &held) == 0 && held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// "tray-icon-<token>-<number>.png": the only names a list of `token` may make the shell remove.
bool is_icon_name(std::string_view name, std::string_view token) {
  const std::string prefix = std::format("tray-icon-{}-", token);
  if (!name.starts_with(prefix) || !name.ends_with(".png")) return false;
  const std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void remove_if_icon(const std::string& path, std::string_view token) {
  if (path.empty() || path.front() != '/') return;
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  struct stat st {};
  if (!is_icon_name(name, token) || lstat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid()) g_unlink(path.c_str());
}

// Removes the files of `token` in `folder`, without following a link in its place.
void remove_icons_in(const std::string& folder, std::string_view token) {
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  UniqueFd listing(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  std::unique_ptr<DIR, decltype([](DIR* d) { closedir(d); })> entries(
      listing.get() < 0 ? nullptr : fdopendir(listing.get()));
  if (!entries) return;
  // The stream owns the descriptor from here.
  listing.release();
  std::vector<std::string> names;
  while (const dirent* entry = readdir(entries.get()))
    if (is_icon_name(entry->d_name, token)) names.emplace_back(entry->d_name);
  for (const auto& name : names) {
    struct stat st {};
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
      unlinkat(dir.get(), name.c_str(), 0);
  }
}

// Removes the files that the list of `token` names, the list and its leftovers but the lock. An
// entry is a folder; one of a list that an earlier version wrote may name a file itself.
void remove_listed(const std::string& dir, const std::string& token) {
  const std::string list = std::format("{}/{}.list", dir, token);
  gchar* raw = nullptr;
  gsize size = 0;
  if (g_file_get_contents(list.c_str(), &raw, &size, nullptr)) {
    std::unique_ptr<gchar, GFree> contents(raw);
    std::string_view rest(contents.get(), size);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      const std::string entry(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
      struct stat st {};
      if (entry.empty() || entry.front() != '/' || lstat(entry.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        remove_icons_in(entry, token);
      } else {
        remove_if_icon(entry, token);
      }
    }
  }
  g_unlink(list.c_str());
  // A list being replaced when its process ended: "<token>.list.XXXXXX".
  std::unique_ptr<GDir, decltype([](GDir* d) { g_dir_close(d); })> d(g_dir_open(dir.c_str(), 0, nullptr));
  if (!d) return;
  const std::string leftover = token + ".list.";
  std::vector<std::string> names;
  while (const gchar* name = g_dir_read_name(d.get()))
    if (std::string_view(name).starts_with(leftover)) names.emplace_back(name);
  for (const auto& name : names) g_unlink((dir + "/" + name).c_str());
}

std::string entry_of(const std::string& folder) { return folder + '\0'; }

// Adds a folder to the list on disk, before any file is made in it.
Status list_folder(TrayIconFiles& state, const std::string& folder) {
  UniqueFd list(open(state.list_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  const std::string entry = entry_of(folder);
  if (list.get() < 0 || !write_all(list.get(), entry.data(), entry.size())) return fail(std::strerror(errno));
  if (close(list.release()) != 0) return fail(std::strerror(errno));
  state.listed.insert(folder);
  return {};
}

// Writes the list anew with the folders that still hold files, in place of the old one in one
// rename; with none, the list goes.
Status rewrite_list(TrayIconFiles& state) {
  if (state.folders.empty()) {
    if (g_unlink(state.list_path().c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    state.listed.clear();
    return {};
  }
  std::string contents;
  for (const auto& [folder, count] : state.folders) contents += entry_of(folder);
  std::string temp = state.list_path() + ".XXXXXX";
  UniqueFd file(g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(std::strerror(errno));
  const bool written = write_all(file.get(), contents.data(), contents.size()) && close(file.release()) == 0;
  if (!written || rename(temp.c_str(), state.list_path().c_str()) != 0) {
    const int error = errno;
    g_unlink(temp.c_str());
    return fail(std::strerror(error));
  }
  state.listed.clear();
  for (const auto& [folder, count] : state.folders) state.listed.insert(folder);
  return {};
}

constexpr guint kRewriteMs = 250;

gboolean on_rewrite(gpointer data) {
  auto& state = *static_cast<TrayIconFiles*>(data);
  state.rewrite = 0;
  // A list that names a folder more does no harm: the next start looks for this process's names
  // in it and finds none. It is tried again when the next folder empties.
  (void)rewrite_list(state);
  return G_SOURCE_REMOVE;
}

// A folder emptied: the list loses it in the next rewrite, unless it fills again meanwhile.
void schedule_rewrite(TrayIconFiles& state) {
  if (state.rewrite == 0) state.rewrite = g_timeout_add(kRewriteMs, on_rewrite, &state);
}

// Takes this process's lock the first time a file is written.
Status start(AppInner& app, TrayIconFiles& state) {
  if (state.lock) return {};
  state.dir = lists_dir(app);
  if (g_mkdir_with_parents(state.dir.c_str(), 0700) != 0) return fail(std::strerror(errno));
  state.token = std::format("{}-{:08x}{:08x}", getpid(), g_random_int(), g_random_int());
  // A process that cleans up may take a new lock file for a dead one's and remove it before this
  // process locks it: then it is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    File lock(std::fopen(state.lock_path().c_str(), "ae"));
    if (!lock) return fail(std::strerror(errno));
    // Held by a process that cleans up: it is about to remove the file, so this one is made again
    // rather than waited for on the main thread.
    if (flock(fileno(lock.get()), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      return fail(std::strerror(errno));
    }
    if (still_linked(lock.get(), state.lock_path())) {
      state.lock = std::move(lock);
      return {};
    }
  }
  return fail("the lock file of the icon list keeps disappearing");
}

// The file is gone: its folder leaves the list with its last file.
void forget(TrayIconFiles& state, const std::string& path) {
  if (state.files.erase(path) == 0) return;
  auto folder = state.folders.find(path.substr(0, path.rfind('/')));
  if (folder == state.folders.end() || --folder->second > 0) return;
  state.folders.erase(folder);
  schedule_rewrite(state);
}

void TrayIconFiles::close() {
  if (rewrite != 0) g_source_remove(rewrite);
  rewrite = 0;
  if (!lock) return;
  for (const auto& path : files) g_unlink(path.c_str());
  g_unlink(list_path().c_str());
  g_unlink(lock_path().c_str());
  lock.reset();
  files.clear();
  folders.clear();
  listed.clear();
}

TrayIconFiles& files(AppInner& app) { return builtin_state<TrayIconFiles>(app); }

// A new name for a file in `dir`, whose folder is listed first: a process killed at any point leaves
// nothing unlisted.
Result<std::string> new_icon_path(AppInner& app, TrayIconFiles& state, const std::string& dir) {
  if (auto started = start(app, state); !started)
    return fail(std::format("cannot keep the list of icon files: {}", started.error()));
  if (!state.listed.contains(dir))
    if (auto listed = list_folder(state, dir); !listed)
      return fail(std::format("cannot keep the list of icon files: {}", listed.error()));
  return std::format("{}/tray-icon-{}-{}.png", dir, state.token, ++state.next);
}

// Gives `from` the name `to`, never over an existing file: a rename that replaces nothing, or where
// the file system cannot promise that, a link and the old name removed.
bool rename_new(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  if (link(from.c_str(), to.c_str()) != 0) return false;
  g_unlink(from.c_str());
  return true;
}

}  // namespace

Result<std::optional<std::string>> move_tray_icon_file(AppInner& app, const std::string& path,
                                                       const std::string& dir) {
  auto& state = files(app);
  if (!state.files.contains(path)) return std::optional<std::string>();
  auto to = new_icon_path(app, state, dir);
  if (!to) return fail(to.error());
  if (!rename_new(path, *to)) {
    // Written anew by the caller; the folder, if it joined the list for this file, leaves it with
    // the next rewrite.
    if (!state.folders.contains(dir)) schedule_rewrite(state);
    return std::optional<std::string>();
  }
  state.files.insert(*to);
  ++state.folders[dir];
  forget(state, path);
  return std::optional<std::string>(std::move(*to));
}

Result<std::string> write_tray_icon_file(AppInner& app, const std::string& dir,
                                         std::span<const std::uint8_t> png) {
  auto& state = files(app);
  auto made = new_icon_path(app, state, dir);
  if (!made) return fail(made.error());
  std::string path = std::move(*made);
  // Made new, never over an existing file or through a link; readable by this user only.
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    const int error = errno;
    // The folder may have joined the list for this file: it leaves with the next rewrite.
    if (!state.folders.contains(dir)) schedule_rewrite(state);
    return fail(std::strerror(error));
  }
  state.files.insert(path);
  ++state.folders[dir];
  if (!write_all(file.get(), png.data(), png.size()) || close(file.release()) != 0) {
    const int error = errno;
    g_unlink(path.c_str());
    forget(state, path);
    return fail(std::strerror(error));
  }
  return path;
}

void remove_tray_icon_file(AppInner& app, const std::string& path) {
  g_unlink(path.c_str());
  forget(files(app), path);
}

void remove_own_tray_icon_files(AppInner& app) {
  if (auto state = app.handle().try_state<TrayIconFiles>()) state->close();
}

void remove_stale_tray_icon_files(AppInner& app) {
  const std::string dir = lists_dir(app);
  std::unique_ptr<GDir, decltype([](GDir* d) { g_dir_close(d); })> d(g_dir_open(dir.c_str(), 0, nullptr));
  if (!d) return;
  std::vector<std::string> tokens;
  while (const gchar* name = g_dir_read_name(d.get())) {
    std::string_view n(name);
    if (n.ends_with(kLockSuffix) && n.size() > kLockSuffix.size())
      tokens.emplace_back(n.substr(0, n.size() - kLockSuffix.size()));
  }
  const auto& own = files(app).token;
  for (const auto& token : tokens) {
    if (token == own) continue;
    const std::string lock_path = std::format("{}/{}{}", dir, token, kLockSuffix);
    File lock(std::fopen(lock_path.c_str(), "re"));
    // A lock that another process holds: it lives, and so do its files.
    if (!lock || flock(fileno(lock.get()), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_linked(lock.get(), lock_path)) continue;
    remove_listed(dir, token);
    g_unlink(lock_path.c_str());
  }
}

}  // namespace kurlo::shell::builtins
