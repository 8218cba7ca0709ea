// Attributes for starting a helper with posix_spawn: every signal at its default handling and an
// empty signal mask, whatever the shell set for itself (GLib and the engine block or catch some,
// and a helper that inherited them would not stop at its limits).
#pragma once

#include <spawn.h>

namespace kurlo {

class HelperSpawnAttr {
 public:
  // `extra_flags`: more POSIX_SPAWN_* flags, for example POSIX_SPAWN_SETSID.
  explicit HelperSpawnAttr(short extra_flags = 0);
  ~HelperSpawnAttr();
  HelperSpawnAttr(const HelperSpawnAttr&) = delete;
  HelperSpawnAttr& operator=(const HelperSpawnAttr&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace kurlo
