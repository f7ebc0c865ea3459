/*
 * Tests the CSV reader and writer. A reader is built from in-memory text or from a file, and
 * `read_all` calls `next` until `End`, collecting each record or error as an `Item`. Tests then
 * compare the items directly, or as one "ok:"/"error:" string each through `describe`. Each
 * failure-path case runs the same bytes through both sources, so the chunked file path must give
 * exactly what the in-memory path gives. Writer tests check that `append_record` output reads back
 * unchanged, and that buffered writes report operating-system errors on flush or once the buffer
 * fills.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "support/csv_fixtures.hpp"
#include "support/store_fixtures.hpp"
#include "util/csv.hpp"

namespace csv = velnor::util::csv;
using Status = csv::Reader::Status;

namespace {

using velnor::testing::TempDir;

// An empty name yields the folder itself, which `FileFailures` opens as if it were a file.
std::string path_in(const TempDir& dir, std::string_view name) { return (dir / name).string(); }

// One result of `next`: a `Record` keeps its fields, and any other status keeps the error text as
// its only field, so `describe` can treat both the same way.
struct Item {
    Status status;
    std::vector<std::string> fields;  // the record, or {error text}
};

// The `fields` and `error` buffers are reused across calls, and each item copies what it needs.
// The loop ends only on `End` or at the item cap.
std::vector<Item> read_all(csv::Reader& reader) {
    std::vector<Item> items;
    std::vector<std::string> fields;
    std::string error;
    for (;;) {
        Status s = reader.next(fields, error);
        if (s == Status::End) return items;
        // Any status other than `Record` and `End` is stored together with the error text that
        // `next` filled in.
        if (s == Status::Record) items.push_back({s, fields});
        else items.push_back({s, {error}});
        // Stops a reader that never reports `End` from growing the vector forever. The largest
        // cases here expect about 20,000 items, well under this cap.
        if (items.size() > 100'000) return items;
    }
}

// Reads the whole text with no file involved, so the bytes reach the reader in one piece.
std::vector<Item> read_text(std::string_view text) {
    auto reader = csv::Reader::from_text(text);
    return read_all(reader);
}

using Rows = std::vector<std::vector<std::string>>;

// "ok: fields|..." or "error: text" per item.
std::vector<std::string> describe(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) {
        std::string joined;
        // Fields are joined with '|' and errors keep their single text, so {"ok","1"} becomes "ok:
        // ok|1".
        for (const auto& f : i.fields) joined += (joined.empty() ? "" : "|") + f;
        out.push_back((i.status == Status::Record ? "ok: " : "error: ") + joined);
    }
    return out;
}

// Expects every item to be a record, and prints the first field (an error's text) when one is not.
// It still collects that item, so the row comparison that follows shows the difference too.
Rows records_of(const std::vector<Item>& items) {
    Rows rows;
    for (const auto& i : items) {
        EXPECT_EQ(i.status, Status::Record) << (i.fields.empty() ? "" : i.fields[0]);
        rows.push_back(i.fields);
    }
    return rows;
}

}  // namespace

TEST(CsvReader, ParsesRecordsOfRfc4180Text) {
    struct Case {
        const char* name;
        std::string text;
        Rows rows;
    };
    // These cases show that blank lines give no record, that a lone CR ends a line, that a
    // byte-order mark is kept as data, and that a quote is special only at the start of a field.
    const Case cases[] = {
        {"empty text", "", {}},
        {"only line ends", "\r\n\n\r", {}},
        {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"CR only", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
        {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"blank lines skipped", "a\n\n\r\n\nb\n", {{"a"}, {"b"}}},
        {"empty fields", ",,\n,\n", {{"", "", ""}, {"", ""}}},
        {"rows of any length", "a,b,c\nd\ne,f,g,h,i\n", {{"a", "b", "c"}, {"d"}, {"e", "f", "g", "h", "i"}}},
        {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
        {"doubled quote", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
        {"line breaks inside quotes", "\"l1\nl2\r\nl3\rl4\",z\nnext\n", {{"l1\nl2\r\nl3\rl4", "z"}, {"next"}}},
        {"quoted empty field", "\"\",\"\"\n", {{"", ""}}},
        {"quote inside an unquoted field is literal", "ab\"c,d\n", {{"ab\"c", "d"}}},
        {"a closing quote before each kind of line end", "\"a\"\r\n\"b\"\r\"c\"\n\"d\"", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"spaces are kept", " a , b \n", {{" a ", " b "}}},
        {"byte-order mark stays in the first field", "\xEF\xBB\xBFh1,h2\n", {{"\xEF\xBB\xBFh1", "h2"}}},
        {"byte-order mark before a quoted field", "\xEF\xBB\xBF\"h,1\",h2\n\xEF\xBB\xBF\"x\"\n",
         {{"\xEF\xBB\xBFh,1", "h2"}, {"\xEF\xBB\xBF\"x\""}}},
        {"UTF-8 text", "Jos\xC3\xA9,\xE2\x82\xAC\n", {{"Jos\xC3\xA9", "\xE2\x82\xAC"}}},
        {"trailing comma gives an empty last field", "a,\n", {{"a", ""}}},
    };
    // `SCOPED_TRACE` names the failing case, because every case shares the one `EXPECT_EQ`.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(records_of(read_text(c.text)), c.rows);
    }
}

TEST(CsvReader, InvalidUtf8FailsOnlyItsOwnRecord) {
    // The third record holds byte 0xFF. The fourth has a quoted field that ends in the middle of a
    // two-byte UTF-8 sequence. The header counts as record 1, and the good records around the bad
    // ones still come through.
    auto items = read_text("h1,h2\nok,1\nbad\xFF,2\n\"q\xC3\",3\nok2,4\n");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].status, Status::Record);
    EXPECT_EQ(items[1].status, Status::Record);
    ASSERT_EQ(items[2].status, Status::Error);
    EXPECT_EQ(items[2].fields[0], "invalid UTF-8 in field 1 of record 3 (line 3)");
    ASSERT_EQ(items[3].status, Status::Error);
    EXPECT_EQ(items[3].fields[0], "invalid UTF-8 in field 1 of record 4 (line 4)");
    EXPECT_EQ(items[4].status, Status::Record);
    EXPECT_EQ(items[4].fields, (std::vector<std::string>{"ok2", "4"}));

    // Surrogates and overlong forms are not UTF-8 either; the line count follows quoted line breaks.
    auto more = read_text("\"a\nb\",c\nx,\xED\xA0\x80\n\xC0\xAF\n");
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[1].fields[0], "invalid UTF-8 in field 2 of record 2 (line 3)");
    EXPECT_EQ(more[2].status, Status::Error);
}

TEST(CsvReader, ReadsFilesLargerThanItsBuffer) {
    TempDir dir;
    std::string text;
    Rows expected;
    for (int i = 0; i < 20000; ++i) {
        std::string a = "row" + std::to_string(i);
        // For every seventh row, `b` is the decoded value: row 7 expects `multi\nline "row7"`,
        // which the text below writes quoted with doubled quotes.
        std::string b = i % 7 == 0 ? "multi\nline \"" + a + "\"" : std::string(i % 50, 'x');
        expected.push_back({a, b, ""});
        // The trailing comma gives each row an empty third field, and the CRLF ends exercise
        // two-byte line breaks across the file reader's chunk boundaries.
        text += a + "," + (i % 7 == 0 ? "\"multi\nline \"\"" + a + "\"\"\"" : b) + ",\r\n";
    }
    velnor::testing::write_file(path_in(dir, "big.csv"), text);
    auto reader = csv::Reader::open(path_in(dir, "big.csv"));
    ASSERT_TRUE(reader.has_value());
    std::vector<std::string> fields;
    std::string error;
    Rows rows;
    while (reader->next(fields, error) == Status::Record) rows.push_back(fields);
    // Reading stops at the first non-record status, so any error or early `End` shows up here as
    // missing rows.
    EXPECT_EQ(rows, expected);
}

TEST(CsvReader, AnOverlongRecordFailsAloneAndReadingGoesOnAfterItsEnd) {
    // From the cases below, the cap counts each field's bytes plus one per field. A lone field of
    // max−1 bytes fits, a field of max bytes fails, and max+1 empty fields fail.
    const std::size_t max = csv::Reader::MAX_RECORD_BYTES;
    // Far past the cap, so the reader must skip to the record's end rather than buffer it.
    const std::string ten_mb(10 * 1024 * 1024, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;  // "ok: fields|..." or "error: text" per item
    };
    // After an overlong record, reading resumes after that record's true end. Line breaks inside
    // its quotes stay part of it. In "doubled quotes alone", the opening quote plus 2·max+4 quotes
    // leaves the field still inside quotes, holding max+2 decoded quote bytes.
    const Case cases[] = {
        {"10 MB field", "h\n" + ten_mb + "\nok,1\n",
         {"ok: h", "error: record 2 (line 2) is longer than 1 MiB", "ok: ok|1"}},
        {"10 MB quoted field", "h\n\"" + ten_mb + "\"\r\nok\n",
         {"ok: h", "error: record 2 (line 2) is longer than 1 MiB", "ok: ok"}},
        {"a break inside an overlong quoted field is part of it", "\"" + ten_mb + "\nnext\"\nok\n",
         {"error: record 1 (line 1) is longer than 1 MiB", "ok: ok"}},
        {"quoted lines that read like records stay inside",
         "h\n\"" + ten_mb + "\n\nfake,record\r\n\"\"x\"\",\"\n\"y\",z\nok\nlast\n",
         {"ok: h", "error: record 2 (line 2) is longer than 1 MiB", "ok: y|z", "ok: ok", "ok: last"}},
        {"the next record's line is counted past the skipped lines", "\"" + ten_mb + "\n\n\"\n\"\xff\"\n",
         {"error: record 1 (line 1) is longer than 1 MiB", "error: invalid UTF-8 in field 1 of record 2 (line 4)"}},
        {"past the cap in an unquoted field, a later field opens quotes",
         ten_mb + ",\"a\nb\"\nok\n", {"error: record 1 (line 1) is longer than 1 MiB", "ok: ok"}},
        {"past the cap at a field's start", std::string(max, ',') + "\"a\nb\"\nok\n",
         {"error: record 1 (line 1) is longer than 1 MiB", "ok: ok"}},
        {"doubled quotes alone pass the cap", "\"" + std::string(2 * max + 4, '"') + "\n\"\nok\n",
         {"error: record 1 (line 1) is longer than 1 MiB", "ok: ok"}},
        {"quotes never closed: the record fails for them, its later lines are read again", "\"" + ten_mb + "\nnot,a,record\n",
         {"error: record 1 (line 1) has a quote that is not closed by the end of the file", "ok: not|a|record"}},
        {"a million separators", std::string(max + 1, ',') + "\nok\n",
         {"error: record 1 (line 1) is longer than 1 MiB", "ok: ok"}},
        {"no line break to the end", "h\n" + ten_mb, {"ok: h", "error: record 2 (line 2) is longer than 1 MiB"}},
        {"one byte per field counts: the longest field kept", std::string(max - 1, 'y') + "\nz\n",
         {"ok: " + std::string(max - 1, 'y'), "ok: z"}},
        {"and one more is too long", std::string(max, 'y') + "\nz\n",
         {"error: record 1 (line 1) is longer than 1 MiB", "ok: z"}},
    };
    // One folder and one file name serve every case; each write replaces the last case's file.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_text(c.text)), c.expected);
        // The same from a file, whose bytes arrive in chunks.
        velnor::testing::write_file(path_in(dir, "long.csv"), c.text);
        // The file reader receives the bytes in chunks, so the skip past an overlong record must
        // hold its quote state across reads.
        auto reader = csv::Reader::open(path_in(dir, "long.csv"));
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ(describe(read_all(*reader)), c.expected);
    }
}

// A quote still open at the end of the source: that record fails, and the lines after its first are read again as
// records, so nothing after an unclosed quote is lost. A later record that then meets a line break inside quotes
// would run to the end the same way: it fails at that line break, and reading goes on after it.
TEST(CsvReader, AQuoteOpenAtTheEndFailsItsRecordAndItsLaterLinesAreReadAgain) {
    const std::string open = "has a quote that is not closed by the end of the file";
    std::string pathological = "h\n\"";
    std::vector<std::string> pathological_items{"ok: h", "error: record 2 (line 2) " + open};
    for (int i = 3; i < 20'003; ++i) {  // each line reopens the quote it closed, read from either side
        pathological += "\na\",\"";
        pathological_items.push_back("error: record " + std::to_string(i) + " (line " + std::to_string(i) + ") " + open);
    }
    // The final line break leaves the last reopened quote unclosed at the end of the text.
    pathological += "\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;  // "ok: fields|..." or "error: text" per item
    };
    const Case cases[] = {
        {"in the last field of a row", "h\nr1\na,\"bc\nd\ne,f\n",
         {"ok: h", "ok: r1", "error: record 3 (line 3) " + open, "ok: d", "ok: e|f"}},
        {"in the last line", "h\nr1\n\"x", {"ok: h", "ok: r1", "error: record 3 (line 3) " + open}},
        {"after a closed field spanning lines", "\"a\nb\",c\n\"d\r\ne\r\n\r\nf\r\n",
         {"ok: a\nb|c", "error: record 2 (line 3) " + open, "ok: e", "ok: f"}},
        {"in the header row", "\"h\nr1\n", {"error: record 1 (line 1) " + open, "ok: r1"}},
        {"a later record meeting a break inside quotes", "h\n\"open\nx\",\"z\nlast\n",
         {"ok: h", "error: record 2 (line 2) " + open, "error: record 3 (line 3) " + open, "ok: last"}},
        {"a line that reopens the quote, twenty thousand times", pathological, pathological_items},
    };
    // Each case is checked from the text and again from a file, and both must give the same items.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_text(c.text)), c.expected);
        velnor::testing::write_file(path_in(dir, "open.csv"), c.text);  // from a file, read in chunks
        auto reader = csv::Reader::open(path_in(dir, "open.csv"));
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ(describe(read_all(*reader)), c.expected);
    }
}

// A closing quote followed by anything but ',', a line end or the end: that record fails, and the lines after its
// first are read again as records, so a quote that pairs with one on a later line costs only its own record. A later
// record that meets a line break inside quotes before where that record failed would fail alike: it fails at that
// line break, and reading goes on after it.
TEST(CsvReader, TextAfterAClosingQuoteFailsItsRecordAndItsLaterLinesAreReadAgain) {
    // Text after a closing quote takes priority over the length cap: in "past the cap", a two-MiB
    // quoted field followed by `x` reports that error, not the overlong one.
    const std::string text_after = "has text after a closing quote";
    const std::string open = "has a quote that is not closed by the end of the file";
    const std::string two_mb(2 * 1024 * 1024, 'y');
    // Each copy of `line` gets its own leading newline, so the copies start on consecutive lines
    // right after the opening quote's line.
    auto repeated = [](std::string_view line, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += "\n" + std::string(line);
        return out;
    };
    // Record and line numbers match here, which holds only while every record fills exactly one
    // line.
    auto failures = [](int from, int to, const std::string& why) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i)
            out.push_back("error: record " + std::to_string(i) + " (line " + std::to_string(i) + ") " + why);
        return out;
    };
    auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;  // "ok: fields|..." or "error: text" per item
    };
    const Case cases[] = {
        {"on one line", "h\n\"ab\"cd,e\nok\n", {"ok: h", "error: record 2 (line 2) " + text_after, "ok: ok"}},
        {"a blank after the quote", "\"a\" ,b\r\nok\r\n", {"error: record 1 (line 1) " + text_after, "ok: ok"}},
        {"after doubled quotes", "\"a\"\"b\"\"\"c\nok\n", {"error: record 1 (line 1) " + text_after, "ok: ok"}},
        {"in a later field, at the end", "h\nx,\"a\"b", {"ok: h", "error: record 2 (line 2) " + text_after}},
        {"a quote that pairs with the next line's first quote",
         "h\n\"a,b\nc,\"Acme, Inc. \"\"North\"\"\",d\r\ne,f\n",
         {"ok: h", "error: record 2 (line 2) " + text_after, "ok: c|Acme, Inc. \"North\"|d", "ok: e|f"}},
        {"legal quoted fields spanning lines stay whole", "\"l1 \"\"q\"\"\nl2\",\"\"\"\n\"\"\"\nnext\n",
         {"ok: l1 \"q\"\nl2|\"\n\"", "ok: next"}},
        {"a line that reopens the quote, twenty thousand times", "h\n\"" + repeated("a\"b,\"", 20'000) + "\n",
         joined({{"ok: h"}, failures(2, 20'001, text_after), failures(20'002, 20'002, open)})},
        {"later records inside the failed quotes, twenty thousand times",
         "h\n\"" + repeated("x\",\"y", 20'000) + "\n\"z\nok\n",
         joined({{"ok: h"}, failures(2, 20'002, text_after), failures(20'003, 20'003, open), {"ok: ok"}})},
        {"past the cap", "\"" + two_mb + "\"x\nok\n", {"error: record 1 (line 1) " + text_after, "ok: ok"}},
        {"past the cap, spanning lines", "\"" + two_mb + "\nfake,line\n\"x\nok\n",
         {"error: record 1 (line 1) " + text_after, "ok: fake|line", "error: record 3 (line 3) " + open, "ok: ok"}},
        {"a later record past the cap inside the failed quotes", "\"\nx\",\"" + two_mb + "\n\"z\nok\n",
         {"error: record 1 (line 1) " + text_after, "error: record 2 (line 2) " + text_after,
          "error: record 3 (line 3) " + open, "ok: ok"}},
    };
    // Both sources must agree even when the lines read again run past the cap.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(read_text(c.text)), c.expected);
        velnor::testing::write_file(path_in(dir, "after.csv"), c.text);  // from a file, read in chunks
        auto reader = csv::Reader::open(path_in(dir, "after.csv"));
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ(describe(read_all(*reader)), c.expected);
    }
}

// With the header's number of fields set, a record that starts on a line read again after a record failed for its
// quotes must have that number, or it is an error; records read only once keep any number.
TEST(CsvReader, ARecordReadAgainMustHaveTheHeadersFields) {
    // Lines read again after a quote failure may be fragments of the broken record. With a header
    // width set, only those lines are held to it.
    const std::string text_after = "has text after a closing quote";
    const std::string open = "has a quote that is not closed by the end of the file";
    // Builds the error for a record read again with the wrong width; one field is written in the
    // singular.
    auto rest = [](int record, int line, int fields, int header) {
        return "error: record " + std::to_string(record) + " (line " + std::to_string(line) +
               ") may be the rest of a broken record: it has " + std::to_string(fields) +
               (fields == 1 ? " field" : " fields") + " where the header has " + std::to_string(header);
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t header_fields;
        std::vector<std::string> expected;  // "ok: fields|..." or "error: text" per item
    };
    const Case cases[] = {
        {"the text after the quote is on the field's second line", "a,b,c\n1,\"l1\nl2\"x,3\nd,e,f\ng\n", 3,
         {"ok: a|b|c", "error: record 2 (line 2) " + text_after, rest(3, 3, 2, 3), "ok: d|e|f", "ok: g"}},
        {"the same with CR line ends", "a,b,c\r1,\"l1\rl2\"x,3\rd,e,f\rg\r", 3,
         {"ok: a|b|c", "error: record 2 (line 2) " + text_after, rest(3, 3, 2, 3), "ok: d|e|f", "ok: g"}},
        {"a longer line read again", "a,b\n\"x\ny,z\"q,w\nshort\n", 2,
         {"ok: a|b", "error: record 2 (line 2) " + text_after, rest(3, 3, 3, 2), "ok: short"}},
        {"lines read again up to the failing quote's: those with the header's fields are records", "a,b\n\"x\nc,d\ne\nf\"g\nh\n", 2,
         {"ok: a|b", "error: record 2 (line 2) " + text_after, "ok: c|d", rest(4, 4, 1, 2), rest(5, 5, 1, 2), "ok: h"}},
        {"a record read again whose quotes run past the failing quote", "a,b\n\"x\ny\"z,\"c\nd\",e\nf\n", 2,
         {"ok: a|b", "error: record 2 (line 2) " + text_after, rest(3, 3, 3, 2), "ok: f"}},
        {"every line after a quote never closed is read again", "a,b\nshort\n\"x\nc,d\ne\n", 2,
         {"ok: a|b", "ok: short", "error: record 3 (line 3) " + open, "ok: c|d", rest(5, 5, 1, 2)}},
        {"not set: any number", "a,b,c\n1,\"l1\nl2\"x,3\nd,e,f\n", 0,
         {"ok: a|b|c", "error: record 2 (line 2) " + text_after, "ok: l2\"x|3", "ok: d|e|f"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = csv::Reader::from_text(c.text);
        // Set before the first `next`. A width of 0, as in the last case, turns the check off.
        reader.set_reread_fields(c.header_fields);
        EXPECT_EQ(describe(read_all(reader)), c.expected);
        velnor::testing::write_file(path_in(dir, "again.csv"), c.text);  // from a file, read in chunks
        auto file = csv::Reader::open(path_in(dir, "again.csv"));
        ASSERT_TRUE(file.has_value());
        file->set_reread_fields(c.header_fields);
        EXPECT_EQ(describe(read_all(*file)), c.expected);
    }
}

TEST(CsvReader, FileFailures) {
    TempDir dir;
    auto missing = csv::Reader::open(path_in(dir, "missing.csv"));
    ASSERT_FALSE(missing.has_value());
    // A missing file fails at `open`, and the message carries the operating-system error number.
    EXPECT_EQ(missing.error().payload_text(), "No such file or directory (os error 2)");

    // A directory opens but cannot be read: one read error, then the end.
    auto reader = csv::Reader::open(path_in(dir, ""));
    // Opening a directory succeeds. Its failure shows up on the first `next` as one `Error`, after
    // which the reader reports `End`.
    ASSERT_TRUE(reader.has_value());
    auto items = read_all(*reader);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, Status::Error);
    EXPECT_EQ(items[0].fields[0], "Is a directory (os error 21)");
}

TEST(CsvWriter, QuotesOnlyWhereNeeded) {
    struct Case {
        std::vector<std::string_view> fields;
        std::string line;
    };
    // Only fields holding a comma, a quote, CR or LF are quoted. Spaces and UTF-8 are written
    // bare.
    const Case cases[] = {
        {{"a", "b"}, "a,b\n"},
        {{"", "", ""}, ",,\n"},
        {{"x,y"}, "\"x,y\"\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
        {{"l1\nl2", "cr\r"}, "\"l1\nl2\",\"cr\r\"\n"},
        {{" spaced ", "Jos\xC3\xA9"}, " spaced ,Jos\xC3\xA9\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        csv::append_record(out, c.fields);
        EXPECT_EQ(out, c.line);
        // What the writer writes, the reader reads back.
        auto items = read_text(out);
        ASSERT_EQ(items.size(), 1u);
        // Converts the views to strings so they compare with the fields that were read back.
        std::vector<std::string> back(c.fields.begin(), c.fields.end());
        if (back.size() == 1 && back[0].empty()) continue;
        EXPECT_EQ(items[0].fields, back);
    }
}

TEST(CsvWriter, BuffersAndReportsWriteFailures) {
    TempDir dir;
    {
        // The block ends the writer's life only after an explicit flush and close, so both of
        // their results are checked.
        auto w = csv::Writer::create(path_in(dir, "out.csv"));
        ASSERT_TRUE(w.has_value());
        for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w->write_record(std::vector<std::string>{"r" + std::to_string(i), "x,y"}).has_value());
        ASSERT_TRUE(w->flush().has_value());
        ASSERT_TRUE(w->close().has_value());
    }
    auto text = velnor::testing::read_file(path_in(dir, "out.csv"));
    // The first record is `r0,"x,y"` plus a newline, 9 bytes, so the first 12 bytes end with the
    // start of the second record.
    EXPECT_EQ(text.substr(0, 12), "r0,\"x,y\"\nr1,");
    // Each record is `r`, its number, a comma, the 5-byte quoted field and a newline: 9 bytes with
    // a one-digit number. Each number of 10 or more adds a byte, and so does each of 100 or more
    // and each of 1000 or more: 27,000 + 2,990 + 2,900 + 2,000.
    EXPECT_EQ(text.size(), 3000u * 9 + (3000 - 10) + (3000 - 100) + (3000 - 1000));

    // A device that is always full: small writes stay in the buffer until it fills or is flushed.
    auto full = csv::Writer::create("/dev/full");
    ASSERT_TRUE(full.has_value());
    // The device refuses every write, yet this short record succeeds because it only reaches the
    // buffer.
    ASSERT_TRUE(full->write_record(std::vector<std::string>{"short"}).has_value());
    auto flushed = full->flush();
    ASSERT_FALSE(flushed.has_value());
    // The refusal surfaces on flush, with the operating-system error number in the message.
    EXPECT_EQ(flushed.error().payload_text(), "No space left on device (os error 28)");

    auto full2 = csv::Writer::create("/dev/full");
    ASSERT_TRUE(full2.has_value());
    bool failed = false;
    // Without a flush, 2,000 records of 11 bytes each must at some point fill the buffer and force
    // a write that fails. The loop stops at that first failure.
    for (int i = 0; i < 2000 && !failed; ++i) failed = !full2->write_record(std::vector<std::string>{"0123456789"}).has_value();
    EXPECT_TRUE(failed);

    auto bad = csv::Writer::create(path_in(dir, "no/such/dir.csv"));
    // `create` fails at once when the parent folder does not exist.
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().payload_text(), "No such file or directory (os error 2)");
}
