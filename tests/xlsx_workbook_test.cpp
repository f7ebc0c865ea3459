// The export's workbook against the workbook library writing the same cells in its constant-memory mode:
// every part of the package, the sheet included, is the same text, whatever the values hold.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <string>
#include <vector>

#include "commands/export.hpp"
#include "commands/xlsx_workbook.hpp"
#include "support/child_process.hpp"
#include "support/store_fixtures.hpp"

namespace ex = velnor::commands::export_;
namespace xlsx = velnor::commands::export_::xlsx;
using velnor::testing::TempDir;

namespace {

using Values = std::array<std::string_view, xlsx::COLUMNS>;

// A stored "_xHHHH_" gets its "_" written as "_x005F_", as the export does, so the cell reads back as stored.
std::string shielded(std::string_view v) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '_' && i + 6 < v.size() && v[i + 1] == 'x' && hex(v[i + 2]) && hex(v[i + 3]) && hex(v[i + 4]) &&
            hex(v[i + 5]) && v[i + 6] == '_')
            out += "_x005F";
        out += v[i];
    }
    return out;
}

// The library's own workbook of the same header and rows; its failure text, or empty.
std::string library_workbook(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    for (std::size_t c = 0; c < xlsx::COLUMNS; ++c)
        worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), std::string(ex::EXPORT_COLUMNS[c]).c_str(), bold);
    std::string failure;
    for (std::size_t r = 0; r < rows.size() && failure.empty(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (rows[r][c].empty()) continue;
            lxw_error e = worksheet_write_string(ws, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c),
                                                 shielded(rows[r][c]).c_str(), nullptr);
            if (e != LXW_NO_ERROR) failure = std::string("Failed to write cell: ") + lxw_strerror(e);
        }
    }
    worksheet_set_column(ws, 0, xlsx::COLUMNS - 1, 15.0, nullptr);
    if (!failure.empty()) {
        lxw_workbook_free(wb);
        return failure;
    }
    EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
    return "";
}

std::string ours(const std::string& path, const std::vector<std::vector<std::string>>& rows) {
    auto book = xlsx::Workbook::start(ex::EXPORT_COLUMNS, 15.0);
    if (!book) return book.error();
    for (const auto& row : rows) {
        Values values{};
        for (std::size_t c = 0; c < row.size(); ++c) values[c] = row[c];
        if (auto r = (*book)->add_row(values); !r) return r.error();
    }
    auto saved = (*book)->save(path);
    return saved ? "" : saved.error();
}

// Every part but the document properties, which carry the time the workbook was made.
std::string parts(const std::string& path) {
    return velnor::testing::command_output(
        "/usr/bin/python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for n in sorted(z.namelist()):\n"
        "    if n != \"docProps/core.xml\":\n"
        "        sys.stdout.buffer.write(b\"== \" + n.encode() + b\" ==\\n\" + z.read(n) + b\"\\n\")\n' '" + path + "'");
}

std::vector<std::string> row_of(std::initializer_list<std::string> cells) { return std::vector<std::string>(cells); }

}  // namespace

TEST(XlsxWorkbook, EveryPartIsTheLibrarysForTheSameCells) {
    TempDir dir;
    std::vector<std::vector<std::string>> rows;
    // Each byte below 128 at the start, inside and at the end of a text.
    for (int c = 1; c < 128; ++c) {
        const std::string ch(1, static_cast<char>(c));
        rows.push_back(row_of({ch + "x", "a" + ch + "b", "x" + ch, ch}));
    }
    rows.push_back({});  // a record with no value writes no row
    rows.push_back(row_of({"Jos\xC3\xA9", "\xFF\xFE bytes", "_x0041_ and _x263a__x005F_", "_x00zz_", "_X0041_"}));
    rows.push_back(row_of({std::string("before\0after", 12), std::string("\0first", 6), "", " both ", "\t\n"}));
    std::vector<std::string> full(xlsx::COLUMNS);
    for (std::size_t c = 0; c < full.size(); ++c) full[c] = "v" + std::to_string(c) + "<&>\"'";
    rows.push_back(full);
    rows.push_back(row_of({std::string(32767, 'a'), std::string(32767, '\xFF'), std::string(16383, 'x') + "\xC3\xA9"}));
    rows.push_back({});  // the last rows hold no cell: the sheet ends at the one before

    for (std::size_t n : {std::size_t(0), std::size_t(1), rows.size()}) {
        SCOPED_TRACE(n);
        std::vector<std::vector<std::string>> some(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
        const std::string mine = (dir / "ours.xlsx").string(), theirs = (dir / "library.xlsx").string();
        ASSERT_EQ(ours(mine, some), "");
        ASSERT_EQ(library_workbook(theirs, some), "");
        const std::string expected = parts(theirs);
        ASSERT_NE(expected.find("== xl/worksheets/sheet1.xml ==\n<?xml"), std::string::npos) << expected;
        EXPECT_EQ(parts(mine), expected);
    }
}

TEST(XlsxWorkbook, ASheetDeflatedInManyPiecesReadsBackWhole) {
    TempDir dir;
    std::vector<std::vector<std::string>> rows(6000);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        rows[r].resize(xlsx::COLUMNS);
        for (std::size_t c = 0; c < xlsx::COLUMNS; ++c)
            rows[r][c] = (r * 31 + c) % 7 == 0 ? "" : std::to_string(r * 7919 + c * 104729) + (c % 5 == 0 ? " & <" : "");
    }
    const std::string mine = (dir / "ours.xlsx").string(), theirs = (dir / "library.xlsx").string();
    ASSERT_EQ(ours(mine, rows), "");
    ASSERT_EQ(library_workbook(theirs, rows), "");
    const std::string expected = parts(theirs);
    ASSERT_GT(expected.size(), std::size_t(8) << 20);  // several pieces
    EXPECT_TRUE(parts(mine) == expected);
}

TEST(XlsxWorkbook, TextsPastTheCellLimitFailAsTheLibrarySays) {
    TempDir dir;
    const std::vector<std::string> too_long = {
        std::string(32768, 'a'),
        std::string(32768, '\xFF'),
        std::string(16384, 'x') + "\xC3\xA9" + std::string(16383, 'y'),
        "_x0041_" + std::string(32761, 'a'),  // within the limit as stored, past it once its "_" is shielded
    };
    for (const auto& text : too_long) {
        SCOPED_TRACE(text.size());
        const std::vector<std::vector<std::string>> rows = {row_of({"ok"}), row_of({"", text})};
        const std::string library = library_workbook((dir / "library.xlsx").string(), rows);
        EXPECT_EQ(library, "Failed to write cell: String exceeds Excel's limit of 32,767 characters.");
        EXPECT_EQ(ours((dir / "ours.xlsx").string(), rows), library);
    }
}
