/*
 * Finds a resource linked into the executable by scanning the entry table in order until the entry
 * with a null name.
 */
#include "util/resources.hpp"

namespace velnor::resources {

std::optional<Bytes> find(std::string_view name) {
    for (const detail::Entry* e = detail::entries; e->name != nullptr; ++e) {
        if (name == e->name) return Bytes(e->begin, static_cast<std::size_t>(e->end - e->begin));
    }
    return std::nullopt;
}

}  // namespace velnor::resources
