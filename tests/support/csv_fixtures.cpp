/*
 * Builds CSV test input. portacount_headers gives the instrument's column order, and row_of and
 * sample_row fill rows by column name against any header list. render_csv turns a CsvTable into
 * text, applying the CsvStyle choices for byte-order mark, line end, a final line end and quoting.
 * write_file and read_file move those bytes to and from disk unchanged.
 */
#include "support/csv_fixtures.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velnor::testing {

std::vector<std::string> portacount_headers() {
    // The 17 fixed columns come first; the loops below add 8 custom, 21 exercise and 2 summary
    // columns, for 48 in all.
    std::vector<std::string> h = {"TestDateTime", "DueDate",      "IdNumber",  "LastName",     "FirstName",
                                  "Company",      "Location",     "Note",      "TestOperator", "PortaCountSN",
                                  "Manufacturer", "Model",        "Style",     "MaskSize",     "ProtocolName",
                                  "PassLevel",    "Approval"};
    for (int k = 1; k <= 4; ++k) {
        // Labels and values alternate per index, CustomLabel1, CustomValue1, CustomLabel2, and so
        // on.
        h.push_back("CustomLabel" + std::to_string(k));
        h.push_back("CustomValue" + std::to_string(k));
    }
    for (int k = 1; k <= 7; ++k) h.push_back("MaskSample" + std::to_string(k));
    for (int k = 1; k <= 7; ++k) h.push_back("Ex." + std::to_string(k) + " FitFactor");
    for (int k = 1; k <= 7; ++k) h.push_back("Ex." + std::to_string(k) + " Result");
    h.push_back("OverallFitFactor");
    h.push_back("Pass");
    return h;
}

// Each named cell goes to the first header with that exact name; when a name is given twice, the
// later value wins.
std::vector<std::string> row_of(const std::vector<std::string>& headers,
                                std::initializer_list<std::pair<std::string_view, std::string>> cells) {
    std::vector<std::string> row(headers.size());
    for (const auto& [name, value] : cells) {
        bool found = false;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (headers[i] == name) {
                row[i] = value;
                found = true;
                break;
            }
        }
        // An unknown column name throws std::invalid_argument, so a misspelled name cannot leave
        // its cell empty without notice.
        if (!found) throw std::invalid_argument("row_of: no column " + std::string(name));
    }
    return row;
}

std::vector<std::string> sample_row(const std::vector<std::string>& headers, int n) {
    std::string s = std::to_string(n);
    std::vector<std::string> row(headers.size());
    // Unlike row_of, a name missing from `headers` is ignored, so sample_row also fills header
    // lists that lack some instrument columns.
    auto set = [&](std::string_view name, std::string value) {
        for (std::size_t i = 0; i < headers.size(); ++i)
            if (headers[i] == name) {
                row[i] = std::move(value);
                return;
            }
    };
    // For n = 75 this gives day 20, minute 15 and hour 9, so TestDateTime is "3/20/2024 9:15:00";
    // hours stay in 8..17.
    int day = n % 28 + 1, minute = n % 60, hour = 8 + (n / 60) % 10;
    set("TestDateTime", "3/" + std::to_string(day) + "/2024 " + std::to_string(hour) + ":" +
                            (minute < 10 ? "0" : "") + std::to_string(minute) + ":00");
    set("DueDate", "3/" + std::to_string(day) + "/2025");
    set("IdNumber", "ID" + s);
    set("LastName", "Last" + s);
    set("FirstName", "First" + s);
    set("Company", "Acme Works");
    set("Location", "Plant 2");
    set("TestOperator", "J. Tester");
    set("PortaCountSN", "8030-1234");
    set("Manufacturer", "3M");
    set("Model", "6200");
    set("Style", "Half Facepiece");
    set("MaskSize", "M");
    set("ProtocolName", "OSHA");
    set("PassLevel", "100");
    set("Approval", "TC-84A");
    // Exercise fit factors grow with k and n, e.g. n = 75 gives 226 through 232; the overall
    // factor is 180 + n = 255. Note and the custom cells stay empty.
    for (int k = 1; k <= 7; ++k) {
        std::string ks = std::to_string(k);
        set("MaskSample" + ks, "60");
        set("Ex." + ks + " FitFactor", std::to_string(150 + k + n));
        set("Ex." + ks + " Result", "Pass");
    }
    set("OverallFitFactor", std::to_string(180 + n));
    set("Pass", "Pass");
    return row;
}

namespace {
void append_cell(std::string& out, const std::string& cell, bool quote_all) {
    // A cell is quoted when it holds a comma, quote, CR or LF, or when quote_all is set; with
    // quote_all an empty cell becomes "".
    bool quote = quote_all || cell.find_first_of(",\"\r\n") != std::string::npos;
    if (!quote) {
        out += cell;
        return;
    }
    out += '"';
    for (char c : cell) {
        // Every inner quote is doubled, so the cell 5" is written as "5""".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}
}  // namespace

std::string render_csv(const CsvTable& table, const CsvStyle& style) {
    std::string out;
    // These are the three UTF-8 byte-order-mark bytes.
    if (style.bom) out += "\xEF\xBB\xBF";
    std::vector<const std::vector<std::string>*> lines;
    lines.push_back(&table.headers);
    for (const auto& r : table.rows) lines.push_back(&r);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const auto& cells = *lines[l];
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // Rows are written with as many cells as they hold, so short or long rows keep their
            // length and are not padded to the header width.
            if (i) out += ',';
            append_cell(out, cells[i], style.quote_all);
        }
        // Without final_line_end the last line, or the header alone for a table with no rows, ends
        // with no line break.
        if (l + 1 < lines.size() || style.final_line_end) out += style.line_end;
    }
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    // Binary mode keeps line ends and the byte-order mark exactly as rendered, with no newline
    // translation.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    // Binary mode returns the file's bytes unchanged, CR bytes included.
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace velnor::testing
