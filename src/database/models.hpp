/*
 * Declares the record and result types and the tables that let other code loop over the record's
 * fields instead of naming each one. DATA_FIELDS pairs each data field's name with its member
 * pointer, and the JSON reader and writer use it for every data field. EXERCISES groups the
 * per-exercise fields by their common prefix. The JSON functions declared at the end are defined
 * on top of these tables.
 */
#pragma once
// FitTestRecord: one fit-test result, the unit every module passes around; ProcessResult: the outcome of saving one report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"

namespace velnor::database::models {

// The metadata members are optional, so a missing value reads as none. The data members default to
// empty strings, which is what a short list form leaves in them.
struct FitTestRecord {
    // Read as an optional 64-bit integer; "id" is the first key written.
    std::optional<std::int64_t> id;
    std::optional<std::string> created_at;
    std::optional<std::string> sync_id;
    std::optional<std::string> updated_at;
    std::optional<std::string> deleted_at;
    // An optional 32-bit integer rather than a bool, read and written as a number.
    std::optional<std::int32_t> is_synced;

    // Every data member must have an entry in DATA_FIELDS. A member missing from the table is
    // neither read nor written as JSON, even though operator== still compares it.
    std::string id_number;
    std::string last_name;
    std::string first_name;
    std::string company;
    std::string location;
    std::string test_date;
    std::string test_time;
    std::string due_date;
    std::string note;
    std::string fit_test_operator;
    std::string glasses;
    std::string head_wear;
    std::string filter;
    std::string mask;
    std::string portacount_sn;
    std::string n95_companion;
    std::string respirator;
    std::string manufacturer;
    std::string model;
    std::string mask_style;
    std::string mask_size;
    std::string protocol;
    std::string pass_level;
    std::string approval;
    std::string efficiency_99_percent;
    std::string normal_breathing_1_duration;
    std::string normal_breathing_1_fit_factor;
    std::string normal_breathing_1_pass;
    std::string deep_breathing_duration;
    std::string deep_breathing_fit_factor;
    std::string deep_breathing_pass;
    std::string head_side_to_side_duration;
    std::string head_side_to_side_fit_factor;
    std::string head_side_to_side_pass;
    std::string head_up_and_down_duration;
    std::string head_up_and_down_fit_factor;
    std::string head_up_and_down_pass;
    std::string talk_out_loud_duration;
    std::string talk_out_loud_fit_factor;
    std::string talk_out_loud_pass;
    std::string bending_over_duration;
    std::string bending_over_fit_factor;
    std::string bending_over_pass;
    std::string normal_breathing_2_duration;
    std::string normal_breathing_2_fit_factor;
    std::string normal_breathing_2_pass;
    std::string overall_fit_factor;
    std::string overall_pass;

    // Compares every member, the metadata included, so two records that differ only in id or
    // timestamps are not equal.
    bool operator==(const FitTestRecord&) const = default;
};

// The member pointer lets code reach a field of any record as rec.*member, without a switch over
// names.
struct DataField {
    std::string_view name;
    std::string FitTestRecord::*member;
};

// The 48 data fields in column order: the record's JSON order, the data columns of fit_tests, the export header.
inline constexpr std::array<DataField, 48> DATA_FIELDS = {{
    DataField{"id_number", &FitTestRecord::id_number},
    DataField{"last_name", &FitTestRecord::last_name},
    DataField{"first_name", &FitTestRecord::first_name},
    DataField{"company", &FitTestRecord::company},
    DataField{"location", &FitTestRecord::location},
    DataField{"test_date", &FitTestRecord::test_date},
    DataField{"test_time", &FitTestRecord::test_time},
    DataField{"due_date", &FitTestRecord::due_date},
    DataField{"note", &FitTestRecord::note},
    DataField{"fit_test_operator", &FitTestRecord::fit_test_operator},
    DataField{"glasses", &FitTestRecord::glasses},
    DataField{"head_wear", &FitTestRecord::head_wear},
    DataField{"filter", &FitTestRecord::filter},
    DataField{"mask", &FitTestRecord::mask},
    DataField{"portacount_sn", &FitTestRecord::portacount_sn},
    DataField{"n95_companion", &FitTestRecord::n95_companion},
    DataField{"respirator", &FitTestRecord::respirator},
    DataField{"manufacturer", &FitTestRecord::manufacturer},
    DataField{"model", &FitTestRecord::model},
    DataField{"mask_style", &FitTestRecord::mask_style},
    DataField{"mask_size", &FitTestRecord::mask_size},
    DataField{"protocol", &FitTestRecord::protocol},
    DataField{"pass_level", &FitTestRecord::pass_level},
    DataField{"approval", &FitTestRecord::approval},
    DataField{"efficiency_99_percent", &FitTestRecord::efficiency_99_percent},
    DataField{"normal_breathing_1_duration", &FitTestRecord::normal_breathing_1_duration},
    DataField{"normal_breathing_1_fit_factor", &FitTestRecord::normal_breathing_1_fit_factor},
    DataField{"normal_breathing_1_pass", &FitTestRecord::normal_breathing_1_pass},
    DataField{"deep_breathing_duration", &FitTestRecord::deep_breathing_duration},
    DataField{"deep_breathing_fit_factor", &FitTestRecord::deep_breathing_fit_factor},
    DataField{"deep_breathing_pass", &FitTestRecord::deep_breathing_pass},
    DataField{"head_side_to_side_duration", &FitTestRecord::head_side_to_side_duration},
    DataField{"head_side_to_side_fit_factor", &FitTestRecord::head_side_to_side_fit_factor},
    DataField{"head_side_to_side_pass", &FitTestRecord::head_side_to_side_pass},
    DataField{"head_up_and_down_duration", &FitTestRecord::head_up_and_down_duration},
    DataField{"head_up_and_down_fit_factor", &FitTestRecord::head_up_and_down_fit_factor},
    DataField{"head_up_and_down_pass", &FitTestRecord::head_up_and_down_pass},
    DataField{"talk_out_loud_duration", &FitTestRecord::talk_out_loud_duration},
    DataField{"talk_out_loud_fit_factor", &FitTestRecord::talk_out_loud_fit_factor},
    DataField{"talk_out_loud_pass", &FitTestRecord::talk_out_loud_pass},
    DataField{"bending_over_duration", &FitTestRecord::bending_over_duration},
    DataField{"bending_over_fit_factor", &FitTestRecord::bending_over_fit_factor},
    DataField{"bending_over_pass", &FitTestRecord::bending_over_pass},
    DataField{"normal_breathing_2_duration", &FitTestRecord::normal_breathing_2_duration},
    DataField{"normal_breathing_2_fit_factor", &FitTestRecord::normal_breathing_2_fit_factor},
    DataField{"normal_breathing_2_pass", &FitTestRecord::normal_breathing_2_pass},
    DataField{"overall_fit_factor", &FitTestRecord::overall_fit_factor},
    DataField{"overall_pass", &FitTestRecord::overall_pass},
}};

// The seven exercises in protocol order: field prefix and display name.
struct Exercise {
    // Each exercise owns three data fields named by this prefix plus _duration, _fit_factor and
    // _pass, for example deep_breathing_pass.
    std::string_view prefix;
    std::string_view display_name;
};
// Listed in the same order as their fields in DATA_FIELDS, from normal_breathing_1 through
// normal_breathing_2.
inline constexpr std::array<Exercise, 7> EXERCISES = {{
    {"normal_breathing_1", "Normal Breathing 1"},
    {"deep_breathing", "Deep Breathing"},
    {"head_side_to_side", "Head Side to Side"},
    {"head_up_and_down", "Head Up and Down"},
    {"talk_out_loud", "Talk Out Loud"},
    {"bending_over", "Bending Over"},
    {"normal_breathing_2", "Normal Breathing 2"},
}};

// Defaults describe a failure: success false, an empty message, no record_id and is_duplicate
// false.
struct ProcessResult {
    bool success = false;
    std::string message;
    std::optional<std::int64_t> record_id;
    bool is_duplicate = false;

    // Compares all four members.
    bool operator==(const ProcessResult&) const = default;
};

// Appends the record's compact JSON text: id, created_at, sync_id, updated_at, deleted_at, is_synced, then the 48 fields.
void write_json(std::string& out, const FitTestRecord& r);
// One record as a fresh string, built by write_json.
std::string to_json(const FitTestRecord& r);
// "[" records "," ... "]"
std::string to_json(const std::vector<FitTestRecord>& records);

// Reads one record (object or list form) at the reader's position; the position then stands just
// behind it. On failure `out` is left as it was and the reader holds the error text.
bool read_json(json::Reader& r, FitTestRecord& out);
// A whole text holding one record; only blanks may follow it.
json::Parsed<FitTestRecord> from_json(std::string_view text);

// Appends an object with the keys success, message, record_id and is_duplicate, in that order.
void write_json(std::string& out, const ProcessResult& r);
std::string to_json(const ProcessResult& r);
// A JSON list of the results, each written as the single-result form.
std::string to_json(const std::vector<ProcessResult>& results);

}  // namespace velnor::database::models
