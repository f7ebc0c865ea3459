/*
 * Turns the Statistics and AnalyticsData models into JSON text by appending to one string. Name
 * and count pairs become two-element arrays through write_pairs, and lists of records become
 * arrays of objects through write_objects, each member written by a field callback. Keys come out
 * in the fixed order of the calls, and the due-date summary object appears only when the model
 * holds one. rounded_rate supplies the one-decimal percentages the models carry.
 */
#include "database/stats_models.hpp"

#include <cmath>

#include "util/json_writer.hpp"

namespace velnor::database::models {
namespace {

// Each pair becomes a two-element array: a name "A" with count 12 is written as ["A",12].
void write_pairs(std::string& out, const std::vector<NameCount>& items) {
    json::append_list(out, items, [](std::string& o, const NameCount& p) {
        o += '[';
        json::append_string(o, p.first);
        o += ',';
        json::append_int(o, p.second);
        o += ']';
    });
}

// Each item gets its own ObjectWriter on the same string, closed by finish before the next item
// starts.
template <class T, class F>
void write_objects(std::string& out, const std::vector<T>& items, F fields) {
    json::append_list(out, items, [&](std::string& o, const T& item) {
        json::ObjectWriter w(o);
        fields(w, item);
        w.finish();
    });
}

}  // namespace

// A percentage rounded to one decimal. Any whole below 1, zero included, gives 0 and so avoids a
// division by zero. Example: 2 of 3 gives 66.666..., times 10 is 666.67, rounded to 667, divided
// by 10 is 66.7. std::round takes halves away from zero.
double rounded_rate(double part, double whole) {
    if (whole < 1) return 0;
    return std::round(part / whole * 100.0 * 10.0) / 10.0;
}

std::string to_json(const Statistics& s) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("total_records", s.total_records)
        .field("pass_rate", s.pass_rate)
        .field("passed_tests", s.passed_tests)
        .field("failed_tests", s.failed_tests)
        .field("unique_companies", s.unique_companies)
        .field("unique_respirators", s.unique_respirators)
        .field("date_range", s.date_range);
    // The pair list is appended straight after the key, as its value, on the string that w writes
    // to.
    w.key("top_companies");
    write_pairs(out, s.top_companies);
    w.key("top_respirators");
    write_pairs(out, s.top_respirators);
    w.finish();
    return out;
}

std::string to_json(const AnalyticsData& a) {
    std::string out;
    // Room for the due-date list, which holds every live record, so the text is not copied as it grows.
    out.reserve(4096 + a.due_date_records.size() * 128);
    json::ObjectWriter w(out);
    w.key("tests_by_month");
    // The nested lists are written through w's own string, so each must be complete before w adds
    // its next key.
    write_objects(out, a.tests_by_month, [](json::ObjectWriter& o, const MonthlyStats& m) {
        o.field("month", m.month).field("count", m.count);
    });
    w.key("pass_rate_by_month");
    write_objects(out, a.pass_rate_by_month, [](json::ObjectWriter& o, const MonthlyPassRate& m) {
        o.field("month", m.month).field("rate", m.rate).field("passed", m.passed).field("failed", m.failed);
    });
    w.key("top_companies");
    write_pairs(out, a.top_companies);
    w.key("top_respirators");
    write_pairs(out, a.top_respirators);
    w.key("exercise_stats");
    write_objects(out, a.exercise_stats, [](json::ObjectWriter& o, const ExerciseStats& e) {
        o.field("exercise", e.exercise).field("total", e.total).field("passed", e.passed).field("rate", e.rate);
    });
    w.key("operator_stats");
    write_objects(out, a.operator_stats, [](json::ObjectWriter& o, const OperatorStats& s) {
        o.field("operator", s.operator_).field("test_count", s.test_count);
    });
    w.key("due_dates");
    write_objects(out, a.due_dates, [](json::ObjectWriter& o, const DueDateEntry& d) {
        o.field("date", d.date).field("count", d.count);
    });
    w.key("due_date_records");
    write_objects(out, a.due_date_records, [](json::ObjectWriter& o, const DueDateRecord& d) {
        o.field("id", d.id)
            .field("first_name", d.first_name)
            .field("last_name", d.last_name)
            .field("company", d.company)
            .field("due_date", d.due_date);
    });
    w.key("fit_factor_distribution");
    write_objects(out, a.fit_factor_distribution, [](json::ObjectWriter& o, const FitFactorBucket& b) {
        o.field("range", b.range).field("count", b.count);
    });
    w.key("failure_breakdown");
    write_objects(out, a.failure_breakdown, [](json::ObjectWriter& o, const FailureBreakdown& f) {
        o.field("exercise", f.exercise).field("failure_count", f.failure_count).field("percentage", f.percentage);
    });
    w.key("respirator_performance");
    write_objects(out, a.respirator_performance, [](json::ObjectWriter& o, const RespiratorPerformance& r) {
        o.field("respirator", r.respirator).field("total", r.total).field("passed", r.passed).field("pass_rate", r.pass_rate);
    });
    // With no summary the key is left out entirely, not written as null.
    if (const auto& s = a.due_date_summary) {
        w.key("due_date_summary");
        // This inner writer must finish before w writes again, or the outer object's closing would
        // land inside it.
        json::ObjectWriter o(out);
        o.field("total", s->total)
            .field("overdue", s->overdue)
            .field("due_soon", s->due_soon)
            .field("upcoming", s->upcoming)
            .field("undated", s->undated);
        o.finish();
    }
    w.finish();
    return out;
}

}  // namespace velnor::database::models
