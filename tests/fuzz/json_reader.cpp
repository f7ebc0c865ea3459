// Fuzzes the strict JSON reader: record reading, skipping, and the writer/reader round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "database/models.hpp"
#include "util/json_reader.hpp"

using velnor::database::models::from_json;
using velnor::database::models::to_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto rec = from_json(text);
    if (rec) {
        // Whatever was read writes back to a text that reads as the same record.
        const std::string json = to_json(*rec);
        auto again = from_json(json);
        if (!again || !(*again == *rec) || to_json(*again) != json) std::abort();
    } else if (rec.error().find(" at line ") == std::string::npos) {
        std::abort();
    }

    velnor::json::Reader r(text);
    if (r.skip_value()) {
        if (r.offset() > size) std::abort();
        (void)r.finish();
    } else if (r.error().empty()) {
        std::abort();
    }
    return 0;
}
