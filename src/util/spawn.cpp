/*
 * Prepares posix_spawn attributes that reset the child's signal mask and dispositions.
 */
#include "util/spawn.hpp"

#include <csignal>

namespace velnor::util {

void init_clean_spawn(posix_spawnattr_t& attr, short flags) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags, posix_spawn ignores the mask and defaults set above.
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

}  // namespace velnor::util
