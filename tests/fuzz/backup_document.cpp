// Fuzzes the backup document reader and the writer/reader round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/backup_document.hpp"

namespace backup = velnor::commands::backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = backup::read_backup_data(text);
    if (!doc) {
        if (doc.error().find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    // Whatever was read writes back to a text that reads as the same document.
    const std::string json = backup::to_json(*doc);
    auto again = backup::read_backup_data(json);
    if (!again || backup::to_json(*again) != json) std::abort();
    return 0;
}
