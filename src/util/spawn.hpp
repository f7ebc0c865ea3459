#pragma once
// posix_spawn attributes shared by the programs the core starts.
#include <spawn.h>

namespace velnor::util {

// Initialises `attr` so the child starts with no signal blocked and every signal at its default action,
// whatever the spawning thread had; `flags` adds further POSIX_SPAWN_* flags.
void init_clean_spawn(posix_spawnattr_t& attr, short flags = 0);

}  // namespace velnor::util
