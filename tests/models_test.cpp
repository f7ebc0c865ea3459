/*
 * Tests the JSON form of fit-test records and of process results. A record is written as one
 * object: the six metadata members id, created_at, sync_id, updated_at, deleted_at and is_synced,
 * null when unset, then the 48 string fields of DATA_FIELDS in order. from_json reads back either
 * that object, with keys in any order, unknown keys skipped and known keys allowed once, or a list
 * giving values by position in the same order. read_json reads one record from a Reader already
 * positioned inside a larger text. The cases pin exact outputs and error positions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/models.hpp"

using velnor::database::models::DATA_FIELDS;
using velnor::database::models::FitTestRecord;
using velnor::database::models::from_json;
using velnor::database::models::ProcessResult;
using velnor::database::models::read_json;
using velnor::database::models::to_json;

namespace {

// The 48 data keys, each with an empty string, as the writer lays them out.
std::string empty_data_fields() {
    // Must follow DATA_FIELDS order exactly, since the tests compare whole texts; it has no
    // trailing comma, so callers close with "}".
    return R"("id_number":"","last_name":"","first_name":"","company":"","location":"","test_date":"",)"
           R"("test_time":"","due_date":"","note":"","fit_test_operator":"","glasses":"","head_wear":"",)"
           R"("filter":"","mask":"","portacount_sn":"","n95_companion":"","respirator":"","manufacturer":"",)"
           R"("model":"","mask_style":"","mask_size":"","protocol":"","pass_level":"","approval":"",)"
           R"("efficiency_99_percent":"","normal_breathing_1_duration":"","normal_breathing_1_fit_factor":"",)"
           R"("normal_breathing_1_pass":"","deep_breathing_duration":"","deep_breathing_fit_factor":"",)"
           R"("deep_breathing_pass":"","head_side_to_side_duration":"","head_side_to_side_fit_factor":"",)"
           R"("head_side_to_side_pass":"","head_up_and_down_duration":"","head_up_and_down_fit_factor":"",)"
           R"("head_up_and_down_pass":"","talk_out_loud_duration":"","talk_out_loud_fit_factor":"",)"
           R"("talk_out_loud_pass":"","bending_over_duration":"","bending_over_fit_factor":"",)"
           R"("bending_over_pass":"","normal_breathing_2_duration":"","normal_breathing_2_fit_factor":"",)"
           R"("normal_breathing_2_pass":"","overall_fit_factor":"","overall_pass":"")";
}

// A record with every field set, the texts holding characters that need care.
FitTestRecord full_record() {
    FitTestRecord r;
    // Written as an expression because 9223372036854775808 does not fit a signed 64-bit literal,
    // so the minimum cannot be spelled directly; the same holds for the 32-bit minimum below.
    r.id = -9223372036854775807 - 1;
    r.created_at = "2024-03-01 08:15:00";
    // An empty sync_id, distinct from an absent one: it is written as "" rather than null.
    r.sync_id = "";
    r.updated_at = "2024-03-02T09:00:00Z";
    // The explicit length keeps the leading NUL, at which a plain literal would end the string.
    r.deleted_at = std::string("\0\x1f\x7f", 3);
    r.is_synced = -2147483647 - 1;
    int k = 0;
    for (const auto& f : DATA_FIELDS) {
        // Writes through each field's member pointer. Every value carries its field name and
        // index, so two fields swapped by the writer or reader would break the round trip. Each
        // also holds a quote, backslash, control bytes, slash, and 2-byte and 4-byte UTF-8.
        r.*f.member = std::string(f.name) + " \"q\" \\ \b\f\n\r\t\x01 / \xc3\xa9 \xf0\x9f\x98\x80 " + std::to_string(k++);
    }
    return r;
}

}  // namespace

// Unset metadata writes as null, and each data field as an empty string.
TEST(RecordJson, DefaultRecordIsSixNullsThen48EmptyStrings) {
    EXPECT_EQ(to_json(FitTestRecord{}),
              R"({"id":null,"created_at":null,"sync_id":null,"updated_at":null,"deleted_at":null,"is_synced":null,)" +
                  empty_data_fields() + "}");
}

TEST(RecordJson, StoredStateNegativeIdAndZeroSyncFlag) {
    // Only four keys are given, so the rest stay at their defaults; is_synced 0 is written as 0,
    // not treated as unset.
    FitTestRecord r = *from_json(R"({"id":-5,"created_at":"2024-01-01 00:00:00","sync_id":"","is_synced":0})");
    EXPECT_EQ(to_json(r), R"({"id":-5,"created_at":"2024-01-01 00:00:00","sync_id":"","updated_at":null,)"
                          R"("deleted_at":null,"is_synced":0,)" +
                              empty_data_fields() + "}");
    // The int64 maximum must appear in full, and is_synced must sit right before the first data
    // field.
    r.id = 9223372036854775807;
    r.is_synced = 1;
    EXPECT_NE(to_json(r).find(R"({"id":9223372036854775807,)"), std::string::npos);
    EXPECT_NE(to_json(r).find(R"("is_synced":1,"id_number")"), std::string::npos);
}

TEST(RecordJson, EveryEscapeClass) {
    FitTestRecord r;
    // 15 bytes: quote, backslash, tab, newline, 0x01, slash, a 2-byte UTF-8 character, backspace,
    // form feed, carriage return, 0x1f, 0x7f, NUL and x. \0 takes no octal digits from the x that
    // follows.
    r.last_name = std::string("\"\\\t\n\x01/\xc3\xa9\b\f\r\x1f\x7f\0x", 15);
    const std::string json = to_json(r);
    const std::string expected = R"("last_name":"\"\\\t\n\u0001/)"
                                 "\xc3\xa9"
                                 R"(\b\f\r\u001f)"
                                 "\x7f"
                                 R"(\u0000x")";
    EXPECT_NE(json.find(expected), std::string::npos) << json;
    // Reading back must restore all 15 bytes, NUL included.
    auto back = from_json(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
}

TEST(RecordJson, ListsOfRecords) {
    EXPECT_EQ(to_json(std::vector<FitTestRecord>{}), "[]");
    FitTestRecord a, b;
    a.id = 1;
    b.id = 2;
    const std::string list = to_json(std::vector<FitTestRecord>{a, b});
    // A list is the records' own texts joined by commas, with no blanks.
    EXPECT_EQ(list, "[" + to_json(a) + "," + to_json(b) + "]");
}

TEST(ProcessResultJson, Forms) {
    // record_id is null when empty, and the message is escaped like record strings.
    EXPECT_EQ(to_json(ProcessResult{true, "Saved", 42, false}),
              R"({"success":true,"message":"Saved","record_id":42,"is_duplicate":false})");
    EXPECT_EQ(to_json(ProcessResult{false, "Record already exists", std::nullopt, true}),
              R"({"success":false,"message":"Record already exists","record_id":null,"is_duplicate":true})");
    EXPECT_EQ(to_json(ProcessResult{false, "PDF extraction failed: \"a.pdf\"", std::nullopt, false}),
              R"({"success":false,"message":"PDF extraction failed: \"a.pdf\"","record_id":null,"is_duplicate":false})");
    EXPECT_EQ(to_json(std::vector<ProcessResult>{{true, "a", -1, false}, {false, "b", std::nullopt, true}}),
              R"([{"success":true,"message":"a","record_id":-1,"is_duplicate":false},)"
              R"({"success":false,"message":"b","record_id":null,"is_duplicate":true}])");
    EXPECT_EQ(to_json(std::vector<ProcessResult>{}), "[]");
}

TEST(RecordJson, ReaderCases) {
    using Set = std::function<void(FitTestRecord&)>;
    struct Case {
        std::string input;
        std::string error;  // empty: the input reads as the default record changed by `set`
        Set set = nullptr;
    };
    // The full positional form: 6 nulls and 48 empty strings, 54 values in 174 characters before
    // the closing bracket (30 for "[" and the nulls, 144 for the 48 `,""`). So a 55th value, or a
    // comma then "]", is reported at column 176.
    const std::string list54 = R"([null,null,null,null,null,null)" + [] {
        std::string s;
        for (int k = 0; k < 48; ++k) s += R"(,"")";
        return s;
    }();
    // Keys match case-sensitively, so "ID_NUMBER" is an unknown key, skipped like "extra". "extra"
    // may even repeat, as repeats are refused only for known fields, but a skipped value must
    // still be well-formed. A list shorter than 54 fills its leading fields only, so position 6 of
    // [null,"c",null,null,null,0,"idn"] is id_number. Null is accepted for metadata members but
    // refused for a data field such as last_name. -0, 1e2 and 1.5 count as floating point, so id
    // refuses them.
    const std::vector<Case> cases = {
        // accepted forms and defaults
        {"{}", ""},
        {"[]", ""},
        {" \n{}\t\r\n", ""},
        {R"({"ID_NUMBER":"x"})", ""},
        {R"({"note":"n","extra":{"a":[1,{"b":[[],{}]}],"c":null},"extra":2})", "",
         [](FitTestRecord& r) { r.note = "n"; }},
        {R"({"deleted_at":null,"id":null,"is_synced":null})", ""},
        {R"({"sync_id":""})", "", [](FitTestRecord& r) { r.sync_id = ""; }},
        {R"({"created_at":"2024-01-01 10:00:00","is_synced":-1})", "",
         [](FitTestRecord& r) { r.created_at = "2024-01-01 10:00:00"; r.is_synced = -1; }},
        {R"({"last_name":"x" , "first_name" : "y" })", "",
         [](FitTestRecord& r) { r.last_name = "x"; r.first_name = "y"; }},
        {R"({"id":-9223372036854775808,"is_synced":2147483647})", "",
         [](FitTestRecord& r) { r.id = -9223372036854775807 - 1; r.is_synced = 2147483647; }},
        {R"({"last_name":"\ud83d\ude00\u00e9\/"})", "", [](FitTestRecord& r) { r.last_name = "\xf0\x9f\x98\x80\xc3\xa9/"; }},
        {"[7]", "", [](FitTestRecord& r) { r.id = 7; }},
        {R"([null,"c",null,null,null,0,"idn"])", "",
         [](FitTestRecord& r) { r.created_at = "c"; r.is_synced = 0; r.id_number = "idn"; }},
        {list54 + "]", ""},
        // repeated keys
        {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":1,"id"})", "duplicate field `id` at line 1 column 13"},
        {R"({"sync_id":null,"sync_id":"x"})", "duplicate field `sync_id` at line 1 column 25"},
        // value rules
        {R"({"last_name":null})", "invalid type: null, expected a string at line 1 column 17"},
        {R"({"overall_fit_factor":200})", "invalid type: integer `200`, expected a string at line 1 column 25"},
        {R"({"created_at":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        {R"({"last_name":[1]})", "invalid type: sequence, expected a string at line 1 column 13"},
        {R"({"last_name":{"a":1}})", "invalid type: map, expected a string at line 1 column 13"},
        {R"({"is_synced":true})", "invalid type: boolean `true`, expected i32 at line 1 column 17"},
        {R"({"is_synced":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
        {R"({"is_synced":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 24"},
        {R"({"id":"12"})", "invalid type: string \"12\", expected i64 at line 1 column 10"},
        {R"({"id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        {R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {R"({"id":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8"},
        {R"({"id":1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 9"},
        {R"({"id":true})", "invalid type: boolean `true`, expected i64 at line 1 column 10"},
        {R"({"id":[1]})", "invalid type: sequence, expected i64 at line 1 column 6"},
        {"null", "invalid type: null, expected struct FitTestRecord at line 1 column 4"},
        {R"("abc")", "invalid type: string \"abc\", expected struct FitTestRecord at line 1 column 5"},
        {"{\n  \"id\":\n  \"x\"}", "invalid type: string \"x\", expected i64 at line 3 column 5"},
        // list form limits
        {list54 + R"(,""])", "trailing characters at line 1 column 176"},
        {list54 + ",]", "trailing comma at line 1 column 176"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        // malformed JSON
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"id")", "EOF while parsing an object at line 1 column 5"},
        {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
        {R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"id":1,})", "trailing comma at line 1 column 9"},
        {R"({"id":1 "x":2})", "expected `,` or `}` at line 1 column 9"},
        {R"({"id" 1})", "expected `:` at line 1 column 7"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({'id':1})", "key must be a string at line 1 column 2"},
        {R"({"id":nul})", "expected ident at line 1 column 10"},
        {R"({"id":NaN})", "expected value at line 1 column 7"},
        {R"({"id":01})", "invalid number at line 1 column 8"},
        {R"({"id":1.})", "invalid number at line 1 column 9"},
        {R"({"id":1e400})", "number out of range at line 1 column 11"},
        {R"({"last_name":"\q"})", "invalid escape at line 1 column 16"},
        {R"({"last_name":"\u12zz"})", "invalid escape at line 1 column 20"},
        {"{\"last_name\":\"a\x01b\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {R"({"last_name":"\ud800x"})", "unexpected end of hex escape at line 1 column 21"},
        {R"({"last_name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 20"},
        {R"({"last_name":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 26"},
        {"{\"last_name\":\"\xff\"}", "invalid unicode code point at line 1 column 16"},
        {R"({"last_name":"abc)", "EOF while parsing a string at line 1 column 17"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"id":1}//)", "trailing characters at line 1 column 9"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        // malformed values of skipped keys
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
        {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        {R"({"x":"\u12"})", "invalid escape at line 1 column 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = from_json(c.input);
        if (c.error.empty()) {
            // ASSERT ends the whole test at the first input that fails to read, so later cases are
            // not reached.
            ASSERT_TRUE(got) << got.error();
            FitTestRecord want;
            if (c.set) c.set(want);
            EXPECT_EQ(*got, want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Write, read back, then write again; the second text must equal the first.
TEST(RecordJson, RoundTripOfFullRecordInBothForms) {
    const FitTestRecord r = full_record();
    const std::string json = to_json(r);
    auto back = from_json(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(to_json(*back), json);

    // The same members in reverse order, with blanks between the tokens.
    std::vector<std::pair<std::string, std::string>> members;  // key, value text
    // Slices each member's value text out of the written JSON with the reader's offsets. Taken
    // after colon() and after skip_value(), they bound the value, as the writer puts no blanks
    // around it.
    velnor::json::Reader scan(json);
    ASSERT_TRUE(scan.enter_object("map"));
    std::string key;
    while (scan.next_key(key)) {
        ASSERT_TRUE(scan.colon());
        std::size_t from = scan.offset();
        ASSERT_TRUE(scan.skip_value()) << scan.error();
        members.emplace_back(key, json.substr(from, scan.offset() - from));
    }
    ASSERT_TRUE(scan.end_object() && scan.finish());
    // 6 metadata members plus 48 data fields.
    ASSERT_EQ(members.size(), 54u);
    std::string reversed = "{ ";
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        reversed += (it == members.rbegin() ? "\"" : " ,\n\"") + it->first + "\" : " + it->second;
    reversed += " }";
    auto rev = from_json(reversed);
    ASSERT_TRUE(rev) << rev.error();
    EXPECT_EQ(*rev, r);

    // The list form of the same record.
    std::string list = "[";
    // Values go in written order, since list positions follow the writer's member order.
    for (std::size_t k = 0; k < members.size(); ++k) list += (k ? "," : "") + members[k].second;
    list += "]";
    auto from_list = from_json(list);
    ASSERT_TRUE(from_list) << from_list.error();
    EXPECT_EQ(*from_list, r);
}

TEST(RecordJson, ReadsAtTheCurrentPositionAndLeavesRecordUntouchedOnError) {
    FitTestRecord a, b;
    a.id = 1;
    b.last_name = "B";
    // Two records inside an outer object and list, with blanks around the comma between them.
    const std::string doc = R"({"fit_tests":[)" + to_json(a) + " , " + to_json(b) + "]}";
    velnor::json::Reader r(doc);
    ASSERT_TRUE(r.enter_object("a document"));
    std::string key;
    ASSERT_TRUE(r.next_key(key));
    ASSERT_TRUE(r.colon() && r.enter_list("a list"));
    std::vector<FitTestRecord> got;
    while (r.next_element()) {
        FitTestRecord rec;
        // read_json starts at the reader's current element and leaves it just after the record, so
        // next_element can go on to the next one.
        ASSERT_TRUE(read_json(r, rec)) << r.error();
        got.push_back(rec);
    }
    // next_key returns false at the closing brace, after which end_object and finish must succeed.
    ASSERT_TRUE(r.end_list() && !r.next_key(key) && r.end_object() && r.finish()) << r.error();
    EXPECT_EQ(got, (std::vector<FitTestRecord>{a, b}));

    velnor::json::Reader bad(R"({"last_name":"x","id":"no"})");
    FitTestRecord keep;
    keep.note = "kept";
    // The failed read leaves `keep` as it was, even last_name, which was read before id failed.
    EXPECT_FALSE(read_json(bad, keep));
    EXPECT_EQ(keep.note, "kept");
    EXPECT_EQ(keep.last_name, "");
}

TEST(RecordJson, NestingLimitCountsTheLevelsAroundTheRecord) {
    // Reads a record inside `around` lists: the record's own level makes around + 1.
    auto nested = [](int around) {
        std::string text = std::string(static_cast<std::size_t>(around), '[') + "{}" +
                           std::string(static_cast<std::size_t>(around), ']');
        velnor::json::Reader r(text);
        for (int k = 0; k < around; ++k)
            if (!r.enter_list("a list") || !r.next_element()) return r.error();
        FitTestRecord rec;
        if (!read_json(r, rec)) return r.error();
        return std::string("ok");
    };
    // 126 lists plus the record make 127, the most allowed.
    EXPECT_EQ(nested(126), "ok");
    // 127 + 1 = 128: the record's opening brace, at column 128, is refused.
    EXPECT_EQ(nested(127), "recursion limit exceeded at line 1 column 128");

    auto skipped = [](int levels) {  // levels of lists in a skipped key's value
        auto got = from_json(R"({"x":)" + std::string(static_cast<std::size_t>(levels), '[') +
                             std::string(static_cast<std::size_t>(levels), ']') + "}");
        return got ? std::string("ok") : got.error();
    };
    // The record's object is level 1, so 126 lists reach 127. With 127 lists, the bracket over the
    // limit follows the 5-character `{"x":` prefix, at column 5 + 127 = 132.
    EXPECT_EQ(skipped(126), "ok");
    EXPECT_EQ(skipped(127), "recursion limit exceeded at line 1 column 132");
}
