#include "shell/builtins/tray_icon_files.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <format>
#include <string_view>
#include <vector>

namespace kurlo::shell::builtins {
namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;
struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

constexpr std::string_view kLockSuffix = ".lock";

// This process's list: a token no other process has, the lock it holds and the files it made.
struct TrayIconFiles {
  TrayIconFiles() = default;
  TrayIconFiles(const TrayIconFiles&) = delete;
  TrayIconFiles& operator=(const TrayIconFiles&) = delete;
  ~TrayIconFiles();

  std::string dir;
  std::string token;
  File lock;
  std::vector<std::string> files;
  std::uint64_t next = 0;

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

// Removes the files that the list of `token` names, the list and its leftovers but the lock.
void remove_listed(const std::string& dir, const std::string& token) {
  const std::string list = std::format("{}/{}.list", dir, token);
  gchar* raw = nullptr;
  gsize size = 0;
  if (g_file_get_contents(list.c_str(), &raw, &size, nullptr)) {
    std::unique_ptr<gchar, GFree> contents(raw);
    std::string_view rest(contents.get(), size);
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      remove_if_icon(std::string(rest.substr(0, end)), token);
      rest.remove_prefix(std::min(end + 1, rest.size()));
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

Status write_list(TrayIconFiles& state) {
  if (state.files.empty()) {
    if (g_unlink(state.list_path().c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
    return {};
  }
  std::string contents;
  for (const auto& path : state.files) {
    contents += path;
    contents.push_back('\0');
  }
  GError* raw = nullptr;
  const bool written = g_file_set_contents_full(state.list_path().c_str(), contents.data(),
                                                static_cast<gssize>(contents.size()),
                                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw);
  ErrorPtr error(raw);
  if (!written) return fail(error ? error->message : "cannot write the list of icon files");
  return {};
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

void forget(TrayIconFiles& state, const std::string& path) {
  auto it = std::find(state.files.begin(), state.files.end(), path);
  if (it == state.files.end()) return;
  state.files.erase(it);
  // A list that keeps a removed file does no harm: its name is checked before removal.
  (void)write_list(state);
}

TrayIconFiles::~TrayIconFiles() {
  if (!lock) return;
  for (const auto& path : files) g_unlink(path.c_str());
  g_unlink(list_path().c_str());
  g_unlink(lock_path().c_str());
}

TrayIconFiles& files(AppInner& app) { return builtin_state<TrayIconFiles>(app); }

}  // namespace

Result<std::string> write_tray_icon_file(AppInner& app, const std::string& dir,
                                         std::span<const std::uint8_t> png) {
  auto& state = files(app);
  if (auto started = start(app, state); !started)
    return fail(std::format("cannot keep the list of icon files: {}", started.error()));
  std::string path = std::format("{}/tray-icon-{}-{}.png", dir, state.token, ++state.next);
  // Listed before it exists: a process killed at any point leaves nothing unlisted.
  state.files.push_back(path);
  if (auto listed = write_list(state); !listed) {
    state.files.pop_back();
    return fail(std::format("cannot keep the list of icon files: {}", listed.error()));
  }
  GPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GError* raw = nullptr;
  // Made new, never over an existing file or through a link; readable by this user only.
  GPtr<GFileOutputStream> out(g_file_create(file.get(), G_FILE_CREATE_PRIVATE, nullptr, &raw));
  bool written =
      out &&
      g_output_stream_write_all(G_OUTPUT_STREAM(out.get()), png.data(), png.size(), nullptr, nullptr, &raw) &&
      g_output_stream_close(G_OUTPUT_STREAM(out.get()), nullptr, &raw);
  ErrorPtr error(raw);
  if (!written) {
    if (out) g_unlink(path.c_str());
    forget(state, path);
    return fail(std::string(error ? error->message : "write failed"));
  }
  return path;
}

void remove_tray_icon_file(AppInner& app, const std::string& path) {
  g_unlink(path.c_str());
  forget(files(app), path);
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
