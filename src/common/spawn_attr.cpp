/*
 * Builds the helper spawn attributes: all signals reset to their default, none blocked, then any
 * flags the caller adds.
 */
#include "common/spawn_attr.hpp"

#include <signal.h>

namespace kurlo {

HelperSpawnAttr::HelperSpawnAttr(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
  // Without SETSIGDEF and SETSIGMASK, posix_spawn ignores the two sets stored above.
  posix_spawnattr_setflags(&attr_,
                           static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
}

HelperSpawnAttr::~HelperSpawnAttr() { posix_spawnattr_destroy(&attr_); }

}  // namespace kurlo
