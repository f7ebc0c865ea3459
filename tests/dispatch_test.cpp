// The command registry, argument reading and the dispatcher, driven without any transport.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "framework/app.hpp"
#include "framework/registry.hpp"
#include "framework/runtime.hpp"
#include "lib.hpp"

using namespace velnor;
using namespace velnor::framework;
using Json = nlohmann::json;

namespace {

// Shared by wait, the probe handlers and the Application test's call helper, so that a lost or
// stuck reply ends the test with an error after a minute instead of blocking it forever.
constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

// The registry as the front end relies on it: name, thread, then "key type" per argument.
const char* const EXPECTED_REGISTRY[] = {
    "get_records task page u32, pageSize u32, search optional text",
    "get_record task id i64",
    "get_all_records task",
    "query_records task page u32, pageSize u32, search optional text, dateFrom optional text, dateTo optional text, "
    "status optional text, company optional text, sortKey optional text, sortDirection optional text, "
    "locale optional text, ids optional list of i64, idsOnly optional bool, companies optional bool, "
    "exceptIds optional list of i64, alsoIds optional list of i64",
    "get_record_count task",
    "delete_record task id i64",
    "delete_records task app app, ids list of i64",
    "clear_database task",
    "get_statistics task",
    "get_analytics task days optional i32, dueDates optional text, today optional text",
    "get_setting task key text",
    "save_setting task key text, value text",
    "load_settings task",
    "reset_settings task",
    "get_database_status task",
    "process_pdf task path text",
    "process_pdf_batch task app app, paths list of text",
    "start_folder_watch task app app, state state, path text, recursive bool",
    "stop_folder_watch task state state",
    "get_watch_status task state state",
    "scan_folder_now task path text, recursive bool",
    "get_pdf_page_count task path text",
    "get_pdf_page_size task path text, page u32",
    "render_pdf_page task path text, page u32, scale f32",
    "preview_csv task path text",
    "import_csv task app app, path text",
    "export_records_csv task recordIds optional list of i64, path text",
    "export_records_xlsx task recordIds optional list of i64, path text",
    "export_record_pdf task recordId i64, path text",
    "export_records_pdf_batch task recordIds list of i64, directory text",
    "auth_login task email text, password text",
    "auth_register task email text, password text",
    "auth_logout task",
    "auth_check_session task",
    "auth_forgot_password task email text",
    "auth_reset_password task token text, password text",
    "auth_session_storage task",
    "sync_now task app app",
    "sync_pull task",
    "sync_push task",
    "sync_full task",
    "get_sync_status task",
    "set_sync_enabled task enabled bool",
    "create_local_backup task",
    "upload_backup task backupType text",
    "list_backups task",
    "download_backup task backupId i64",
    "delete_backup task backupId i64",
    "restore_backup task backupJson text, merge bool",
    "get_backup_schedule task",
    "update_backup_schedule task enabled bool, frequency text",
    "check_backup_status task",
    "send_telemetry_ping task",
};

// Builds one line in the form of EXPECTED_REGISTRY: the name, " main" or " task", then each
// argument as "key type", the first after a space and the rest after ", ". So get_record gives
// "get_record task id i64", and a command with no arguments gives just "get_all_records task".
std::string describe_spec(const CommandSpec& s) {
    std::string out = s.name + (s.thread == Thread::Main ? " main" : " task");
    for (std::size_t i = 0; i < s.args.size(); ++i) out += (i ? ", " : " ") + s.args[i].key + " " + s.args[i].type;
    return out;
}

// Discards every emitted event, so that commands taking the app can have their arguments read
// without any window or transport.
class NullApp : public AppHandle {
public:
    void emit(std::string_view, std::string) override {}
};

// Reads the arguments of a real registry command as the dispatcher would, without running its handler.
std::string read_args(std::string_view name, const InvokeBody& body) {
    // Both are function-local statics because the CommandContext only holds their addresses; every
    // read_args call shares the same pair.
    static NullApp app;
    static watcher::WatcherState state;
    // An unknown name yields a null spec, which is turned into "not a command" rather than
    // dereferenced.
    const CommandSpec* spec = find_command(command_registry(), name);
    if (!spec) return "not a command";
    // Reads the body against the spec without running the handler. As the cases below show, on
    // success the read values come out in declaration order joined by ", ": none stands for an
    // absent optional, and app or state stands for an injected argument.
    CommandResult r = spec->describe(*spec, body, CommandContext{&app, &state});
    // The "ok: " and "error: " prefixes let every case compare a single string, telling a good
    // read from a failed one.
    return r.ok() ? "ok: " + r.json() : "error: " + r.error_text();
}

}  // namespace

// The registry is compared entry by entry and in order, so a reordered, renamed or retyped command
// fails here. The size is asserted first so the loop cannot index past the expected table.
TEST(Registry, HoldsEveryCommandWithItsKeysTypesAndThreads) {
    const auto& registry = command_registry();
    ASSERT_EQ(registry.size(), std::size(EXPECTED_REGISTRY));
    for (std::size_t i = 0; i < registry.size(); ++i) EXPECT_EQ(describe_spec(registry[i]), EXPECTED_REGISTRY[i]);
    int main_commands = 0;
    // Each comparison yields a bool, which adds 0 or 1 to the count.
    for (const auto& s : registry) main_commands += s.thread == Thread::Main;
    EXPECT_EQ(main_commands, 0);  // page view too runs on the pool: a slow file must not hold up the main loop
}

// Dispatch does no case folding, trimming or prefix matching, and the empty name is not a command
// either; dispatch_command returns false for every one of these names.
TEST(Registry, NamesMatchExactly) {
    for (const char* name : {"Get_records", "get_records ", " get_records", "get_recordsx", "get_record_", "GET_RECORDS", ""}) {
        CommandRequest request;
        request.name = name;
        EXPECT_FALSE(dispatch_command(request)) << '"' << name << '"';
    }
    // The name is embedded verbatim, so its trailing space shows up as two spaces before "not
    // found".
    EXPECT_EQ(command_not_found("get_records "), "Command get_records  not found");
}

// One row of the table: a command name, its argument object as JSON text, and the exact string
// read_args must return.
struct ArgCase {
    const char* command;
    const char* args;  // JSON text
    const char* expected;
};

class ArgumentReading : public ::testing::TestWithParam<ArgCase> {};

// The text is parsed with nlohmann::json and wrapped as a JSON body, exactly as a front-end call
// would arrive.
TEST_P(ArgumentReading, GivesTheValueOrTheExactText) {
    const ArgCase& c = GetParam();
    EXPECT_EQ(read_args(c.command, InvokeBody::from_json(Json::parse(c.args))), c.expected);
}

// These cases pin down the boundaries. 4294967295 (2^32-1) is read as a u32 but 4294967296 is not,
// and -9223372036854775808 is read as an i64 but 2^63 is not. Floats are refused for integer types
// even when integral, so both 7.0 and 7e0 are reported as `7.0`. A top-level array is not
// positional: it reads as a missing `page`. A null is treated as absent for an optional key, but
// is a type error for a required list. Each test is named after its command and index.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ArgumentReading,
    ::testing::Values(
        ArgCase{"get_records", R"({"page":1})",
                "error: invalid args `pageSize` for command `get_records`: command get_records missing required key pageSize"},
        ArgCase{"get_records", R"({"page":1,"pageSize":10})", "ok: 1, 10, none"},
        ArgCase{"get_records", R"({"page":1,"pageSize":10,"search":null})", "ok: 1, 10, none"},
        ArgCase{"get_records", R"({"page":1,"pageSize":10,"search":"Smith"})", R"(ok: 1, 10, "Smith")"},
        ArgCase{"get_records", R"({"page":1,"pageSize":10,"search":5})",
                "error: invalid args `search` for command `get_records`: invalid type: integer `5`, expected a string"},
        ArgCase{"get_records", R"({"page":-1,"pageSize":10})",
                "error: invalid args `page` for command `get_records`: invalid value: integer `-1`, expected u32"},
        ArgCase{"get_records", R"({"page":4294967296,"pageSize":10})",
                "error: invalid args `page` for command `get_records`: invalid value: integer `4294967296`, expected u32"},
        ArgCase{"get_records", R"({"page":4294967295,"pageSize":10})", "ok: 4294967295, 10, none"},
        ArgCase{"get_records", R"({"page":1.5,"pageSize":10})",
                "error: invalid args `page` for command `get_records`: invalid type: floating point `1.5`, expected u32"},
        ArgCase{"get_records", R"([1, 10])",
                "error: invalid args `page` for command `get_records`: command get_records missing required key page"},
        ArgCase{"get_record", R"({"id":7.0})",
                "error: invalid args `id` for command `get_record`: invalid type: floating point `7.0`, expected i64"},
        ArgCase{"get_record", R"({"id":7e0})",
                "error: invalid args `id` for command `get_record`: invalid type: floating point `7.0`, expected i64"},
        ArgCase{"get_record", R"({"id":"7"})",
                "error: invalid args `id` for command `get_record`: invalid type: string \"7\", expected i64"},
        ArgCase{"get_record", R"({"id":7})", "ok: 7"},
        ArgCase{"get_record", R"({"id":-9223372036854775808})", "ok: -9223372036854775808"},
        ArgCase{"get_record", R"({"id":9223372036854775808})",
                "error: invalid args `id` for command `get_record`: invalid value: integer `9223372036854775808`, expected i64"},
        ArgCase{"get_record", R"({"id":1e300})",
                "error: invalid args `id` for command `get_record`: invalid type: floating point `1e300`, expected i64"},
        ArgCase{"get_record", R"({"id":null})",
                "error: invalid args `id` for command `get_record`: invalid type: null, expected i64"},
        ArgCase{"get_record", R"({"id":true})",
                "error: invalid args `id` for command `get_record`: invalid type: boolean `true`, expected i64"},
        ArgCase{"get_record", R"({"id":[7]})",
                "error: invalid args `id` for command `get_record`: invalid type: sequence, expected i64"},
        ArgCase{"get_record", R"({"id":{}})",
                "error: invalid args `id` for command `get_record`: invalid type: map, expected i64"},
        ArgCase{"render_pdf_page", R"({"path":"a.pdf","page":0,"scale":2})", R"(ok: "a.pdf", 0, f32 2.0)"},
        ArgCase{"render_pdf_page", R"({"path":"a.pdf","page":0,"scale":1.25})", R"(ok: "a.pdf", 0, f32 1.25)"},
        ArgCase{"render_pdf_page", R"({"path":"a.pdf","page":0,"scale":"2"})",
                "error: invalid args `scale` for command `render_pdf_page`: invalid type: string \"2\", expected f32"},
        ArgCase{"export_records_csv", R"({"recordIds":null,"path":"out.csv"})", R"(ok: none, "out.csv")"},
        ArgCase{"export_records_csv", R"({"path":"out.csv"})", R"(ok: none, "out.csv")"},
        ArgCase{"export_records_csv", R"({"recordIds":[3,1],"path":"out.csv"})", R"(ok: [3,1], "out.csv")"},
        ArgCase{"export_records_csv", R"({"recordIds":[3,1.5],"path":"out.csv"})",
                "error: invalid args `recordIds` for command `export_records_csv`: invalid type: floating point `1.5`, expected i64"},
        ArgCase{"export_records_pdf_batch", R"({"recordIds":null,"directory":"/tmp"})",
                "error: invalid args `recordIds` for command `export_records_pdf_batch`: invalid type: null, expected a sequence"},
        ArgCase{"export_records_pdf_batch", R"({"directory":"/tmp"})",
                "error: invalid args `recordIds` for command `export_records_pdf_batch`: command export_records_pdf_batch missing required key recordIds"},
        ArgCase{"get_analytics", R"({"days":2147483648})",
                "error: invalid args `days` for command `get_analytics`: invalid value: integer `2147483648`, expected i32"},
        ArgCase{"get_analytics", R"({"days":-2147483648})", "ok: -2147483648, none, none"},
        ArgCase{"get_analytics", R"({})", "ok: none, none, none"},
        ArgCase{"get_analytics", R"({"days":7,"dueDates":"overview","today":"2025-03-10"})", "ok: 7, \"overview\", \"2025-03-10\""},
        ArgCase{"start_folder_watch", R"({"path":"/tmp/in","recursive":true,"state":{"watcher":1},"app":0})",
                R"(ok: app, state, "/tmp/in", true)"},
        ArgCase{"start_folder_watch", R"({"path":"/tmp/in","recursive":"yes"})",
                "error: invalid args `recursive` for command `start_folder_watch`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{"delete_records", R"({"ids":[]})", "ok: app, []"},
        ArgCase{"process_pdf_batch", R"({"paths":["a\"b.pdf"]})", R"(ok: app, ["a\"b.pdf"])"},
        ArgCase{"get_all_records", R"("anything")", "ok: "},
        ArgCase{"get_setting", R"({"key":"line\nbreak\u0001"})", R"(ok: "line\nbreak\u0001")"},
        ArgCase{"save_setting", R"({"key":"k","value":"tab\there"})", R"(ok: "k", "tab\there")"}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.command) + "_" + std::to_string(info.index); });

// A bytes body cannot supply any keyed value, so reading fails. It fails even though a JSON object
// holding id 7 is passed alongside the bytes.
TEST(ArgumentReading, RejectsABytesPayloadWhereAnArgumentIsRead) {
    auto bytes = InvokeBody::from_bytes("\x01\x02", Json{{"id", 7}});
    EXPECT_EQ(read_args("get_record", bytes),
              "error: invalid args `id` for command `get_record`: command get_record expected a value for key id "
              "but the IPC call used a bytes payload");
    // An optional key fails in the same way: with a bytes payload, an absent value is not taken as
    // none.
    EXPECT_EQ(read_args("get_analytics", bytes),
              "error: invalid args `days` for command `get_analytics`: command get_analytics expected a value for key "
              "days but the IPC call used a bytes payload");
    // The state comes from the context and not from the body, so commands that read nothing from
    // the body still succeed.
    EXPECT_EQ(read_args("stop_folder_watch", bytes), "ok: state");
    EXPECT_EQ(read_args("get_record_count", bytes), "ok: ");
}

// The cases fix the text used in argument errors. An integral value gets ".0", so 7.0 gives "7.0".
// 1e16 switches to exponent form, while the 16-digit 1234567890123456.0 stays plain. 0.0001 is
// written plainly, but 1.5e-7 uses an exponent.
TEST(ArgumentReading, DescribesFloatsAsTheJsonReaderDoes) {
    using args::format_float;
    EXPECT_EQ(format_float(7.0), "7.0");
    EXPECT_EQ(format_float(-0.5), "-0.5");
    EXPECT_EQ(format_float(1e16), "1e16");
    EXPECT_EQ(format_float(1234567890123456.0), "1234567890123456.0");
    EXPECT_EQ(format_float(0.0001), "0.0001");
    EXPECT_EQ(format_float(1.5e-7), "1.5e-7");
    EXPECT_EQ(format_float(1.8446744073709552e19), "1.8446744073709552e19");
}

// --- the dispatcher over a registry of test handlers ---

namespace probe {
// Written by on_main with the id of the thread it ran on, and compared with the test's own thread.
std::thread::id main_ran_on;

// A rendezvous between probes a and b. Each one signals that it has started, then waits for the
// other. A promise can be set only once, so each probe can answer only one call per test run.
std::promise<void> a_started, b_started;
// The futures are shared so that the handlers can wait on them; a_go becomes ready when a has
// started, and b_go when b has.
std::shared_future<void> a_go = a_started.get_future().share(), b_go = b_started.get_future().share();
// If b never starts within GUARD, a answers an error instead of hanging, which is the failure a
// serial dispatcher would produce.
CommandResult a() {
    a_started.set_value();
    if (b_go.wait_for(GUARD) != std::future_status::ready) return CommandResult::error("b never started");
    return CommandResult::value("\"a\"");
}
CommandResult b() {
    b_started.set_value();
    if (a_go.wait_for(GUARD) != std::future_status::ready) return CommandResult::error("a never started");
    return CommandResult::value("\"b\"");
}

// Throws a std::exception subclass, whose what() text is expected to appear in the reply.
CommandResult boom(std::int64_t) { throw std::runtime_error("kaboom"); }
// Throws a value that is not derived from std::exception, to exercise the catch-all path.
CommandResult boom_unknown() { throw 42; }
// Answers the argument as decimal JSON text, proving that the dispatcher still works after a
// handler has thrown.
CommandResult echo(std::int64_t v) { return CommandResult::value(std::to_string(v)); }
CommandResult on_main() {
    main_ran_on = std::this_thread::get_id();
    return CommandResult::null();
}
// Fails without throwing: the reply body is expected to be the AppError's user text.
CommandResult fails() { return CommandResult::error(AppError::not_found("Record 42 not found")); }
}  // namespace probe

namespace {

// Holds the future that the request's responder fills in.
struct Answer {
    std::future<Reply> future;
};

// Dispatches one request with a JSON body over the given registry. The responder holds a
// shared_ptr to the promise, so the promise stays alive when a task command answers from a worker
// after send has returned. If claimed is given, it receives dispatch's return value.
Answer send(std::span<const CommandSpec> registry, std::string name, Json args, bool* claimed = nullptr) {
    auto promise = std::make_shared<std::promise<Reply>>();
    Answer a{promise->get_future()};
    CommandRequest request;
    request.name = std::move(name);
    request.body = InvokeBody::from_json(std::move(args));
    request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    bool c = dispatch(registry, request);
    if (claimed) *claimed = c;
    return a;
}

// Turns a reply that never arrives into a thrown "no answer" after GUARD, rather than a test that
// blocks forever.
Reply wait(Answer& a) {
    if (a.future.wait_for(GUARD) != std::future_status::ready) throw std::runtime_error("no answer");
    return a.future.get();
}

}  // namespace

// Run one after the other, a would wait out GUARD for b and answer "b never started". Both
// answering their values is therefore proof that the two ran at once.
TEST(Dispatcher, RunsTaskCommandsConcurrentlyAndAnswersEach) {
    // Each handler waits until the other has started, so neither can finish unless both run at once.
    std::vector<CommandSpec> registry{command<&probe::a>("a", Thread::Task, {}), command<&probe::b>("b", Thread::Task, {})};
    auto first = send(registry, "a", Json::object());
    auto second = send(registry, "b", Json::object());
    Reply r1 = wait(first), r2 = wait(second);
    EXPECT_EQ(r1.kind, Reply::Kind::Json);
    EXPECT_EQ(r1.body, "\"a\"");
    EXPECT_EQ(r2.body, "\"b\"");
    EXPECT_GE(runtime::worker_count(), 8u);
}

// Exceptions are turned into error replies: "Command <name> failed: <what>" for std exceptions,
// and "failed with an unknown error" for anything else. Because boom_unknown is registered as
// Main, the main-thread path is covered too.
TEST(Dispatcher, AHandlerThatThrowsAnswersAnErrorAndTheNextCallWorks) {
    std::vector<CommandSpec> registry{command<&probe::boom>("boom", Thread::Task, {"id"}),
                                      command<&probe::boom_unknown>("boom_unknown", Thread::Main, {}),
                                      command<&probe::echo>("echo", Thread::Task, {"id"}),
                                      command<&probe::fails>("fails", Thread::Task, {})};
    auto thrown = send(registry, "boom", Json{{"id", 1}});
    Reply r = wait(thrown);
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.body, "Command boom failed: kaboom");

    auto unknown = send(registry, "boom_unknown", Json::object());
    r = wait(unknown);
    EXPECT_EQ(r.body, "Command boom_unknown failed with an unknown error");

    auto next = send(registry, "echo", Json{{"id", 5}});
    r = wait(next);
    EXPECT_EQ(r.kind, Reply::Kind::Json);
    EXPECT_EQ(r.body, "5");

    auto failed = send(registry, "fails", Json::object());
    r = wait(failed);
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.body, "Record not found: Record 42 not found");

    // A test handler's parameters are read with the same rules as real commands, so an integral
    // float is still refused for i64.
    auto bad = send(registry, "echo", Json{{"id", 5.0}});
    r = wait(bad);
    EXPECT_EQ(r.body, "invalid args `id` for command `echo`: invalid type: floating point `5.0`, expected i64");
}

// A Main command runs synchronously inside dispatch: the future is ready on a zero wait right
// after send returns, and the handler ran on this thread.
TEST(Dispatcher, RunsMainCommandsAtOnceOnTheCallingThread) {
    std::vector<CommandSpec> registry{command<&probe::on_main>("on_main", Thread::Main, {})};
    bool claimed = false;
    auto answer = send(registry, "on_main", Json::object(), &claimed);
    EXPECT_TRUE(claimed);
    ASSERT_EQ(answer.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // answered before return
    EXPECT_EQ(answer.future.get().body, "null");
    EXPECT_EQ(probe::main_ran_on, std::this_thread::get_id());
}

// Even an argument error from the real get_record is claimed by the dispatcher and answered
// through the responder, with the same text that read_args gives.
TEST(Dispatcher, TheRealHandlerAnswersThroughTheWorkerPool) {
    bool claimed = false;
    auto answer = send(command_registry(), "get_record", Json{{"id", "7"}}, &claimed);
    EXPECT_TRUE(claimed);
    Reply r = wait(answer);
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    EXPECT_EQ(r.body, "invalid args `id` for command `get_record`: invalid type: string \"7\", expected i64");
}

// The capability grants only plugin:dialog|open, and only on window main. A name in neither the
// registry nor a plugin is not found, compared case-sensitively. A plugin command without
// permission, or called from another window, is refused. A permitted dialog call answers that this
// host has no dialog.
TEST(Application, AnswersUnknownNamesAndChecksServicePermissions) {
    Builder builder = make_builder();
    EXPECT_EQ(builder.service_names(), (std::vector<std::string>{"opener", "dialog", "fs", "window-state", "updater", "process"}));
    AppContext context;
    context.capability.windows = {"main"};
    context.capability.permissions = {"plugin:dialog|open"};
    auto app = builder.build(std::move(context));
    // build must register the WatcherState as managed state, because the watch commands take it.
    ASSERT_NE(app->states().get<watcher::WatcherState>(), nullptr);

    // Like send, but it goes through app->handle with a window and an empty body, and waits for
    // the reply itself.
    auto call = [&](std::string name, std::string window = "main") {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto f = promise->get_future();
        CommandRequest request;
        request.name = std::move(name);
        request.window = std::move(window);
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        app->handle(std::move(request));
        if (f.wait_for(GUARD) != std::future_status::ready) throw std::runtime_error("no answer");
        return f.get();
    };
    EXPECT_EQ(call("Get_records").body, "Command Get_records not found");
    EXPECT_EQ(call("plugin:window|set_title").body, "Command plugin:window|set_title not allowed on window main");
    EXPECT_EQ(call("plugin:dialog|open", "other").body, "Command plugin:dialog|open not allowed on window other");
    EXPECT_EQ(call("plugin:dialog|open").body, "no native dialog in this host: the page answers plugin:dialog|open");
    Reply r = call("get_analytics");
    EXPECT_EQ(r.kind, Reply::Kind::Error);
    // get_analytics still answers an error here, so the check is only that the error did not come
    // from argument reading.
    EXPECT_EQ(r.body.find("invalid args"), std::string::npos);  // days is optional: the handler ran
}
