#include "commands/backup.hpp"

#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "database/sqlite.hpp"
#include "util/json_writer.hpp"

namespace velnor::commands::backup {
namespace {

using database::Connection;
using database::Transaction;

template <class T, class F>
CommandResult answer(const Outcome<T>& outcome, F write) {
    if (!outcome.ok()) return CommandResult::error(outcome.error);
    return CommandResult::value(write(*outcome.value));
}

// The store part of a restore, inside one hold of the lock and one transaction.
Result<RestoreResult> restore_records(Connection& conn, const std::vector<FitTestRecord>& records, bool merge) {
    auto tx = Transaction::begin(conn);
    if (!tx) return tx.take_error();
    if (!merge) VELNOR_TRY(conn.execute("DELETE FROM fit_tests"));

    auto insert = conn.prepare("INSERT INTO fit_tests (" + database::detail::data_column_list() + ") VALUES (" +
                               database::detail::data_placeholders() + ")");
    if (!insert) return insert.take_error();
    RestoreResult result;
    result.total_count = records.size();
    for (const FitTestRecord& rec : records) {
        if (merge) {
            auto dup = database::queries::is_duplicate(conn, rec);
            if (!dup) return dup.take_error();
            if (*dup) {
                ++result.skipped_count;
                continue;
            }
        }
        VELNOR_TRY(insert->reset());
        VELNOR_TRY(database::detail::bind_data_fields(*insert, rec));
        VELNOR_TRY(insert->run());
        ++result.restored_count;
    }
    VELNOR_TRY(tx->commit());
    return result;
}

}  // namespace

std::string to_json(const RestoreResult& r) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("restored_count", r.restored_count)
        .field("skipped_count", r.skipped_count)
        .field("total_count", r.total_count);
    w.finish();
    return out;
}

Outcome<RestoreResult> restore_backup(std::string_view backup_json, bool merge) {
    using Out = Outcome<RestoreResult>;
    auto doc = read_backup_data(backup_json);
    if (!doc) return Out::failure("Invalid backup format: " + doc.error());
    const auto& records = doc->data.fit_tests;
    auto restored = database::connection::with_connection(
        [&](Connection& c) { return restore_records(c, records, merge); });
    if (!restored) return Out::failure("Failed to restore backup: " + restored.error().to_string());
    return Out::success(*restored);
}

}  // namespace velnor::commands::backup

namespace velnor::commands::handlers {

using namespace velnor::commands::backup;

CommandResult create_local_backup() {
    return answer(backup::create_local_backup(), [](const LocalBackupResult& r) { return backup::to_json(r); });
}

CommandResult restore_backup(std::string backup_json, bool merge) {
    return answer(backup::restore_backup(backup_json, merge), [](const RestoreResult& r) { return backup::to_json(r); });
}

}  // namespace velnor::commands::handlers
