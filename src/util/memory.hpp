#pragma once
// Handing memory back to the system after large transient work: the allocator keeps what a request freed in
// its arenas (one per thread that allocated), where it would stay counted in the process's resident size.
#include <cstddef>
#include <memory>

namespace velnor::util {

// Free memory an arena keeps at its top before it hands the rest back to the system.
inline constexpr std::size_t KEPT_FREE_BYTES = std::size_t(1) << 20;

// Makes the allocator hand back free memory beyond KEPT_FREE_BYTES per arena as it is freed; called once at start.
void keep_little_free_memory();

// Requests of at least this many bytes give their memory back once they are gone.
inline constexpr std::size_t LARGE_REQUEST_BYTES = std::size_t(8) << 20;

// Returns the free memory of every arena to the system.
void give_back_free_memory();

// A token whose last copy, when destroyed, gives the free memory back; empty for work below
// LARGE_REQUEST_BYTES. Declared before the large data it guards, it goes after it.
std::shared_ptr<void> give_back_after(std::size_t bytes);

}  // namespace velnor::util
