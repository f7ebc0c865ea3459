// Fuzzes the CSV reader and the instrument row mapping with arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/import_csv.hpp"
#include "util/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reader = velnor::util::csv::Reader::from_text(text);
    namespace ic = velnor::commands::import_csv;
    ic::Headers headers;
    std::vector<std::string> fields;
    std::string error;
    bool first = true;
    // The cap of 100000 reads keeps a reader that never reaches End from hanging a run.
    for (int guard = 0; guard < 100000; ++guard) {
        auto status = reader.next(fields, error);
        if (status == velnor::util::csv::Reader::Status::End) break;
        // Any other status is skipped and reading goes on.
        if (status != velnor::util::csv::Reader::Status::Record) continue;
        // The first record becomes the cleaned header row; each later one is mapped against it.
        if (first) {
            for (const auto& f : fields) headers.push_back(ic::clean_header(f));
            reader.set_reread_fields(headers.size());
            ic::detect_format(headers);
            first = false;
            continue;
        }
        // Results are dropped, since only a crash or hang counts; the first field also goes
        // through the date-time parser.
        ic::parse_csv_row(fields, headers);
        if (!fields.empty()) ic::parse_datetime(fields[0]);
    }
    return 0;
}
