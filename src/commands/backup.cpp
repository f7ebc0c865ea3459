/*
 * Connects the backup commands to the record store and to the account service's backup endpoints,
 * and turns each result into a command answer. A restore streams records from read_backup_data
 * into RecordRestore, which counts them and writes them inside one transaction on one connection.
 * An upload builds a fresh local backup document into a multipart form and, after a 401, refreshes
 * the token without creating a device id and sends a rebuilt form once more; the other cloud calls
 * hand a request builder to api::send_authenticated or api::make_authenticated_request. The read_*
 * functions decode the service's replies and the to_json functions write what the front end
 * receives.
 */
#include "commands/backup.hpp"

#include "commands/api_client.hpp"
#include "commands/handlers.hpp"
#include "database/connection.hpp"
#include "database/queries.hpp"
#include "database/row_reader.hpp"
#include "database/sqlite.hpp"
#include "util/http_client.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace velnor::commands::backup {
namespace {

using database::Connection;
using database::Transaction;

// Passes an error through unchanged; otherwise `write` turns the value into the JSON text of the
// answer.
template <class T, class F>
CommandResult answer(const Outcome<T>& outcome, F write) {
    if (!outcome.has_value()) return CommandResult::error(outcome.error());
    return CommandResult::value(write(*outcome));
}

// The store part of a restore: records added one by one inside one transaction, committed at the end; a
// restore given up before then leaves the store as it was.
class RecordRestore {
public:
    // The transaction starts before clear_all_records, so in replace mode the deletion belongs to
    // the same transaction as the inserts; an early return after this point never reaches commit.
    static Result<RecordRestore> begin(Connection& conn, bool merge) {
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(std::move(tx).error());
        if (!merge) VELNOR_TRY(database::queries::clear_all_records(conn));
        // The insert is prepared once, from the same column list and placeholders the binder
        // fills, and reused for every record.
        auto insert = conn.prepare("INSERT INTO fit_tests (" + database::detail::data_column_list() + ") VALUES (" +
                                   database::detail::data_placeholders() + ")");
        if (!insert) return std::unexpected(std::move(insert).error());
        return RecordRestore(conn, merge, std::move(*tx), std::move(*insert));
    }

    Result<void> add(const FitTestRecord& rec) {
        // total_count counts every record offered, so after a full run restored_count plus
        // skipped_count equals it: 5 records with 2 duplicates under merge give 3, 2 and 5. A
        // record whose insert fails is counted in total only.
        ++result_.total_count;
        if (merge_) {
            // Duplicates are looked for only when merging, on the same connection and inside the
            // open transaction; in replace mode the store was emptied in begin.
            auto dup = database::queries::is_duplicate(conn_, rec);
            if (!dup) return std::unexpected(std::move(dup).error());
            if (*dup) {
                ++result_.skipped_count;
                return {};
            }
        }
        // The shared statement is reset before each bind so the previous record's run does not
        // carry over to this one.
        VELNOR_TRY(insert_.reset());
        VELNOR_TRY(database::detail::bind_data_fields(insert_, rec));
        VELNOR_TRY(insert_.run());
        ++result_.restored_count;
        return {};
    }

    Result<RestoreResult> commit() {
        // The counts are answered only once the commit succeeds; a failed commit returns its error
        // instead.
        VELNOR_TRY(tx_.commit());
        return result_;
    }

private:
    RecordRestore(Connection& conn, bool merge, Transaction tx, database::Statement insert)
        : conn_(conn), merge_(merge), tx_(std::move(tx)), insert_(std::move(insert)) {}
    // Held by reference, so a RecordRestore must not outlive the with_connection call that
    // supplied the connection.
    Connection& conn_;
    bool merge_;
    Transaction tx_;
    database::Statement insert_;
    // Counts for the whole restore, raised by add and returned by commit.
    RestoreResult result_;
};

// ---- The account service ----

using json::Field;

std::string backup_url(std::string_view path) { return api::api_url(path); }

// This module's session reads and token refresh.
Result<std::optional<std::string>> get_access_token() { return api::get_access_token(); }

Outcome<std::string> refresh_tokens(const std::string& used_access_token) {
    // Refreshes with DeviceIdSource::ReadOnly, so a missing device id is not created here; on
    // success the new access token is answered for the caller to retry with.
    auto r = api::refresh_tokens(api::DeviceIdSource::ReadOnly, used_access_token);
    if (!r.ok()) return std::unexpected(std::move(r.error));
    return std::move(*r.access_token);
}

std::string network_error_message(const http::Error& e) { return api::network_error_message(e); }

bool read_backup_info(json::Reader& r, BackupInfo& out) {
    // All seven fields carry the false flag and are read with plain, non-optional readers.
    return json::read_struct(
        r, "struct BackupInfo",
        {Field{"id", false, [&](json::Reader& x) { return x.read_i64(out.id); }},
         Field{"filename", false, [&](json::Reader& x) { return x.read_string(out.filename); }},
         Field{"file_size", false, [&](json::Reader& x) { return x.read_i64(out.file_size); }},
         Field{"record_count", false, [&](json::Reader& x) { return x.read_i64(out.record_count); }},
         Field{"checksum", false, [&](json::Reader& x) { return x.read_string(out.checksum); }},
         Field{"backup_type", false, [&](json::Reader& x) { return x.read_string(out.backup_type); }},
         Field{"created_at", false, [&](json::Reader& x) { return x.read_string(out.created_at); }}});
}

bool read_upload_response(json::Reader& r, BackupUploadResponse& out) {
    // deleted_old_backups is the one field here flagged true and read with read_optional_i64.
    return json::read_struct(
        r, "struct BackupUploadResponse",
        {Field{"success", false, [&](json::Reader& x) { return x.read_bool(out.success); }},
         Field{"backup", false, [&](json::Reader& x) { return read_backup_info(x, out.backup); }},
         Field{"deleted_old_backups", true,
               [&](json::Reader& x) { return x.read_optional_i64(out.deleted_old_backups); }}});
}

bool read_backup_list(json::Reader& r, std::vector<BackupInfo>& out) {
    // Elements go into a local vector and `out` is assigned only after the list closes, so a
    // malformed element or list end leaves `out` as it was; an empty list yields an empty vector.
    if (!r.enter_list("a sequence")) return false;
    std::vector<BackupInfo> list;
    while (r.next_element()) {
        BackupInfo b;
        if (!read_backup_info(r, b)) return false;
        list.push_back(std::move(b));
    }
    if (!r.end_list()) return false;
    out = std::move(list);
    return true;
}

bool read_list_response(json::Reader& r, BackupListResponse& out) {
    return json::read_struct(r, "struct BackupListResponse",
                            {Field{"backups", false, [&](json::Reader& x) { return read_backup_list(x, out.backups); }},
                             Field{"total", false, [&](json::Reader& x) { return x.read_i64(out.total); }}});
}

bool read_schedule(json::Reader& r, ScheduleResponse& out) {
    // last_backup_at and next_backup_at are flagged true and read as optional strings; the other
    // three use plain readers.
    return json::read_struct(
        r, "struct ScheduleResponse",
        {Field{"enabled", false, [&](json::Reader& x) { return x.read_bool(out.enabled); }},
         Field{"frequency", false, [&](json::Reader& x) { return x.read_string(out.frequency); }},
         Field{"last_backup_at", true, [&](json::Reader& x) { return x.read_optional_string(out.last_backup_at); }},
         Field{"next_backup_at", true, [&](json::Reader& x) { return x.read_optional_string(out.next_backup_at); }},
         Field{"backup_pending", false, [&](json::Reader& x) { return x.read_bool(out.backup_pending); }}});
}

bool read_schedule_update(json::Reader& r, ScheduleUpdateResponse& out) {
    return json::read_struct(r, "struct ScheduleUpdateResponse",
                            {Field{"success", false, [&](json::Reader& x) { return x.read_bool(out.success); }},
                             Field{"schedule", false, [&](json::Reader& x) { return read_schedule(x, out.schedule); }}});
}

bool read_status(json::Reader& r, BackupStatusResponse& out) {
    return json::read_struct(
        r, "struct BackupStatusResponse",
        {Field{"backup_pending", false, [&](json::Reader& x) { return x.read_bool(out.backup_pending); }},
         Field{"schedule_enabled", false, [&](json::Reader& x) { return x.read_bool(out.schedule_enabled); }},
         Field{"last_backup_at", true, [&](json::Reader& x) { return x.read_optional_string(out.last_backup_at); }},
         Field{"total_backups", false, [&](json::Reader& x) { return x.read_i64(out.total_backups); }}});
}

// The upload form: the three text parts, then the document as the file "backup.json".
Outcome<http::Form> upload_form(const std::string& backup_type, std::string document) {
    http::Form form;
    form.text("backup_type", backup_type).text("platform", std::string(api::PLATFORM))
        .text("app_version", std::string(api::APP_VERSION));
    // form.file answers an error only when the file part cannot be added; its text is prefixed for
    // the caller.
    if (auto e = form.file("backup", std::move(document), "backup.json", "application/json"))
        return std::unexpected("Failed to create form part: " + e->to_string());
    return form;
}

// A fresh document in a fresh form.
Outcome<http::Form> build_upload(const std::string& backup_type) {
    auto doc = create_local_backup();
    // A failure to build the local document is passed up before any form is made.
    if (!doc.has_value()) return std::unexpected(std::move(doc).error());
    return upload_form(backup_type, std::move(doc->json_string));
}

void write_backup_info(std::string& out, const BackupInfo& b) {
    // Writes into the caller's string so the single and list writers share one field order.
    json::ObjectWriter w(out);
    w.field("id", b.id)
        .field("filename", b.filename)
        .field("file_size", b.file_size)
        .field("record_count", b.record_count)
        .field("checksum", b.checksum)
        .field("backup_type", b.backup_type)
        .field("created_at", b.created_at);
    w.finish();
}

}  // namespace

std::string to_json(const BackupInfo& b) {
    std::string out;
    write_backup_info(out, b);
    return out;
}

std::string to_json(const std::vector<BackupInfo>& list) {
    std::string out;
    // append_list calls write_backup_info for each element in turn.
    json::append_list(out, list, write_backup_info);
    return out;
}

std::string to_json(const ScheduleResponse& s) {
    std::string out;
    json::ObjectWriter w(out);
    // The optional timestamps go to the writer as they are; the field order matches read_schedule.
    w.field("enabled", s.enabled)
        .field("frequency", s.frequency)
        .field("last_backup_at", s.last_backup_at)
        .field("next_backup_at", s.next_backup_at)
        .field("backup_pending", s.backup_pending);
    w.finish();
    return out;
}

std::string to_json(const BackupStatusInfo& s) {
    std::string out;
    json::ObjectWriter w(out);
    w.field("backup_pending", s.backup_pending)
        .field("schedule_enabled", s.schedule_enabled)
        .field("last_backup_at", s.last_backup_at)
        .field("total_backups", s.total_backups);
    w.finish();
    return out;
}

Outcome<BackupInfo> upload_backup(const std::string& backup_type) {
    // The form is built before the token is read, so a document failure is reported even when no
    // one is signed in.
    auto form = build_upload(backup_type);
    if (!form.has_value()) return std::unexpected(std::move(form).error());
    auto token = get_access_token();
    // Store read errors become text with to_string, since this function's errors are strings.
    if (!token) return std::unexpected(token.error().to_string());
    // A readable store with no access token means signed out.
    if (!*token) return std::unexpected("Not logged in");

    http::Client client;
    const std::string url = backup_url("/api/backup/upload");
    // The form is moved into the request, which is why a retry cannot send it again.
    auto res = client.post(url).bearer_auth(**token).multipart(std::move(*form)).send();
    if (!res) return std::unexpected(network_error_message(res.error()));
    // Only a 401 triggers the refresh, and only once: a second 401 falls through to the success
    // check below and is reported as an upload error.
    if (res->status() == 401) {
        auto fresh = refresh_tokens(**token);
        if (!fresh.has_value()) return std::unexpected(std::move(fresh).error());
        // The repeated request carries a newly built document.
        auto again = build_upload(backup_type);
        if (!again.has_value()) return std::unexpected(std::move(again).error());
        // The retry uses the token answered by refresh_tokens directly rather than reading the
        // store again.
        res = client.post(url).bearer_auth(*fresh).multipart(std::move(*again)).send();
        if (!res) return std::unexpected(network_error_message(res.error()));
    }
    if (!res->is_success()) return std::unexpected(api::error_text(*res, "Upload failed"));
    auto reply = api::read_reply<BackupUploadResponse>(*res, read_upload_response);
    if (!reply.has_value()) return std::unexpected(std::move(reply).error());
    return std::move(reply->backup);
}

Outcome<std::vector<BackupInfo>> list_backups() {
    http::Client client;
    auto reply = api::make_authenticated_request<BackupListResponse>(
        client,
        [](http::Client& c, const std::string& token) {
            // The helper supplies the token to this builder; the URL is built on each call.
            return std::move(c.get(backup_url("/api/backup/list")).bearer_auth(token));
        },
        read_list_response);
    if (!reply.has_value()) return std::unexpected(std::move(reply).error());
    return std::move(reply->backups);
}

Outcome<std::string> download_backup(std::int64_t backup_id, std::size_t max_bytes) {
    http::ClientOptions options;
    // The limit goes into the client options so reading the body stops at max_bytes; by default
    // that is MAX_DOWNLOAD_BYTES, 512 << 20 = 536870912 bytes.
    options.max_body_bytes = max_bytes;
    http::Client client(options);
    // The id is written in decimal: 42 gives /api/backup/download/42.
    const std::string url = backup_url("/api/backup/download/" + std::to_string(backup_id));
    auto res = api::send_authenticated(
        client, [&](http::Client& c, const std::string& token) { return std::move(c.get(url).bearer_auth(token)); });
    if (!res.has_value()) return std::unexpected(std::move(res).error());
    // Any non-2xx status gives one fixed message; the service's error body is not read here.
    if (!res->is_success()) return std::unexpected("Failed to download backup");
    auto body = res->bytes();
    if (!body) {
        // A document beyond the limit is refused rather than held in memory.
        if (body.error().is_too_large()) return std::unexpected("Failed to download backup");
        return std::unexpected("Failed to read response: " + body.error().to_string());
    }
    // Bytes that are not valid UTF-8 are replaced rather than refused, so any body within the
    // limit becomes text.
    return util::from_utf8_lossy(*body);
}

Outcome<std::monostate> delete_backup(std::int64_t backup_id) {
    http::Client client;
    // The same id-in-path pattern as the download, sent as a DELETE.
    const std::string url = backup_url("/api/backup/" + std::to_string(backup_id));
    auto res = api::send_authenticated(
        client, [&](http::Client& c, const std::string& token) { return std::move(c.del(url).bearer_auth(token)); });
    if (!res.has_value()) return std::unexpected(std::move(res).error());
    if (!res->is_success()) return std::unexpected(api::error_text(*res, "Delete failed"));
    // An empty std::monostate marks success; the handler answers null for it.
    return {};
}

Outcome<ScheduleResponse> get_backup_schedule() {
    http::Client client;
    return api::make_authenticated_request<ScheduleResponse>(
        client,
        [](http::Client& c, const std::string& token) {
            return std::move(c.get(backup_url("/api/backup/schedule")).bearer_auth(token));
        },
        read_schedule);
}

Outcome<ScheduleResponse> update_backup_schedule(bool enabled, const std::string& frequency) {
    http::Client client;
    auto res = api::send_authenticated(client, [&](http::Client& c, const std::string& token) {
        // The body is built inside the builder, so each time the helper calls it a complete new
        // request is produced.
        std::string body = api::JsonBody().set("enabled", enabled).set("frequency", frequency).str();
        return std::move(c.put(backup_url("/api/backup/schedule")).bearer_auth(token).json(std::move(body)));
    });
    if (!res.has_value()) return std::unexpected(std::move(res).error());
    if (!res->is_success()) return std::unexpected(api::error_text(*res, "Update failed"));
    auto reply = api::read_reply<ScheduleUpdateResponse>(*res, read_schedule_update);
    if (!reply.has_value()) return std::unexpected(std::move(reply).error());
    // Only the schedule part of the reply is answered.
    return std::move(reply->schedule);
}

Outcome<BackupStatusInfo> check_backup_status() {
    http::Client client;
    auto reply = api::make_authenticated_request<BackupStatusResponse>(
        client,
        [](http::Client& c, const std::string& token) {
            return std::move(c.get(backup_url("/api/backup/status")).bearer_auth(token));
        },
        read_status);
    if (!reply.has_value()) return std::unexpected(std::move(reply).error());
    const BackupStatusResponse& s = *reply;
    // Copies the reply field by field into the type the front end receives.
    return BackupStatusInfo{s.backup_pending, s.schedule_enabled, s.last_backup_at, s.total_backups};
}

std::string to_json(const RestoreResult& r) {
    std::string out;
    json::ObjectWriter w(out);
    // Field order restored, skipped, total, as in RestoreResult.
    w.field("restored_count", r.restored_count)
        .field("skipped_count", r.skipped_count)
        .field("total_count", r.total_count);
    w.finish();
    return out;
}

Outcome<RestoreResult> restore_backup(std::string_view backup_json, bool merge) {
    // The records go into the store as they are read, so that no copy of the document's records is held
    // (a million records would take more memory than the document itself); a document found malformed part
    // way rolls the whole restore back.
    std::optional<std::string> format_error;
    auto restored = database::connection::with_connection([&](Connection& c) -> Result<RestoreResult> {
        auto restore = RecordRestore::begin(c, merge);
        // A failure to start the transaction, clear the store or prepare the insert ends the
        // restore before any record is read.
        if (!restore) return std::unexpected(std::move(restore).error());
        std::optional<AppError> store_error;
        // Returning false from the record callback stops reading; the add error is kept in
        // store_error because the callback can only answer a bool.
        auto doc = read_backup_data(backup_json, [&](FitTestRecord&& rec) {
            auto added = restore->add(rec);
            if (!added) store_error = std::move(added).error();
            return added.has_value();
        });
        // The store error is checked before the document's own result, so when reading stopped
        // because an insert failed, the store error is what gets reported.
        if (store_error) return std::unexpected(std::move(*store_error));
        if (!doc) {
            format_error = doc.error();
            // Returning an error here skips commit; this placeholder text is replaced by the
            // format message below.
            return std::unexpected(AppError::database("the document is malformed"));
        }
        return restore->commit();
    });
    // Checked before `restored`, so a malformed document is reported as Invalid backup format with
    // the reader's text rather than as a restore failure.
    if (format_error) return std::unexpected("Invalid backup format: " + *format_error);
    if (!restored) return std::unexpected("Failed to restore backup: " + restored.error().to_string());
    return *restored;
}

}  // namespace velnor::commands::backup

namespace velnor::commands::handlers {

using namespace velnor::commands::backup;

CommandResult create_local_backup() {
    // The current time is cast to nanoseconds before local_backup_answer builds the answer.
    auto built = backup::local_backup_answer(std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()));
    if (!built.has_value()) return CommandResult::error(built.error());
    return CommandResult::value(std::move(*built));
}

CommandResult upload_backup(std::string backup_type) {
    return answer(backup::upload_backup(backup_type), [](const BackupInfo& b) { return backup::to_json(b); });
}

CommandResult list_backups() {
    return answer(backup::list_backups(), [](const std::vector<BackupInfo>& l) { return backup::to_json(l); });
}

CommandResult download_backup(std::int64_t backup_id) {
    // The document text is answered as a JSON string, so the front end receives it quoted and
    // escaped, not as a parsed object.
    return answer(backup::download_backup(backup_id), [](const std::string& text) {
        std::string out;
        json::append_string(out, text);
        return out;
    });
}

CommandResult delete_backup(std::int64_t backup_id) {
    // Success answers the JSON literal null.
    return answer(backup::delete_backup(backup_id), [](std::monostate) { return std::string("null"); });
}

CommandResult get_backup_schedule() {
    return answer(backup::get_backup_schedule(), [](const ScheduleResponse& s) { return backup::to_json(s); });
}

CommandResult update_backup_schedule(bool enabled, std::string frequency) {
    return answer(backup::update_backup_schedule(enabled, frequency),
                  [](const ScheduleResponse& s) { return backup::to_json(s); });
}

CommandResult check_backup_status() {
    return answer(backup::check_backup_status(), [](const BackupStatusInfo& s) { return backup::to_json(s); });
}

CommandResult restore_backup(std::string_view backup_json, bool merge) {
    // The counts come back as {"restored_count":...,"skipped_count":...,"total_count":...}.
    return answer(backup::restore_backup(backup_json, merge), [](const RestoreResult& r) { return backup::to_json(r); });
}

}  // namespace velnor::commands::handlers
