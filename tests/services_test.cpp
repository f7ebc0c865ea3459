// The framework services behind the window's permission check: which operation keys pass, the file-system
// scope that only dialog picks widen, the opener's address scope, and the window-state file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>

#include "framework/app.hpp"
#include "framework/permissions.hpp"
#include "framework/services/dialog.hpp"
#include "framework/services/platform.hpp"
#include "framework/services/window_state.hpp"
#include "lib.hpp"

using namespace velnor;
using namespace velnor::framework;
using Json = nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

constexpr auto GUARD = std::chrono::seconds(60);  // only against a hang; never a timing assertion

// TempDir is a unique folder made by mkdtemp and removed with its contents on destruction. The
// error_code overload of remove_all reports failure without throwing from the destructor.
struct TempDir {
    stdfs::path path;
    TempDir() {
        char pattern[] = "/tmp/velnor-services-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        stdfs::remove_all(path, ec);
    }
    // file writes content to rel under the folder, creating any missing parent folders first, and
    // returns the full path as a string.
    std::string file(const std::string& rel, const std::string& content) const {
        auto p = path / rel;
        stdfs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

// Each test gets a fresh Application built from generate_context. fs_scope() is cleared in both
// SetUp and TearDown so that no pick from one test widens the scope of another.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        fs_scope().clear();
        opened_.clear();
        services::Platform p;  // no native dialogs: the page's picks count, as in the loopback host
        // The platform's open_url only records each address the opener passes on, so a test can
        // check which ones got through.
        p.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return std::string();
        };
        // The fixture platform replaces the services' platform for the test; TearDown puts back a
        // default-constructed one.
        services::set_platform(std::move(p));
        auto ctx = generate_context();
        ASSERT_TRUE(ctx);
        app_ = make_builder().build(std::move(*ctx));
    }
    void TearDown() override {
        services::set_platform({});
        fs_scope().clear();
    }

    // call sends one command as the named window would and waits for its Responder. The promise is
    // shared with the reply callback, so it stays alive however long the request holds the
    // callback.
    Reply call(const std::string& name, InvokeBody body = InvokeBody::from_json(Json::object()),
               const std::string& window = "main") {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto f = promise->get_future();
        CommandRequest request;
        request.name = name;
        request.body = std::move(body);
        request.window = window;
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        app_->handle(std::move(request));
        // GUARD turns a reply that never comes into a thrown error instead of a hung test.
        if (f.wait_for(GUARD) != std::future_status::ready) throw std::runtime_error("no answer for " + name);
        return f.get();
    }
    Reply call(const std::string& name, Json args) { return call(name, InvokeBody::from_json(std::move(args))); }

    // In this host the page itself supplies the picked folder as "picked", and recursive decides
    // whether subfolders join the scope.
    Reply pick_folder(const std::string& folder, bool recursive) {
        return call("plugin:dialog|open",
                    Json{{"options", {{"directory", true}, {"recursive", recursive}}}, {"picked", folder}});
    }

    std::unique_ptr<Application> app_;
    std::vector<std::string> opened_;
};

// Any reply kind but Error counts as success, so Bytes replies pass too.
bool ok(const Reply& r) { return r.kind != Reply::Kind::Error; }

}  // namespace

// Each key is sent with empty args. The exact text tells apart a refused grant ("not allowed on
// window"), a key the host does not implement ("is not supported") and a dialog the page must
// answer. The window "other" is refused even a key that main may use.
TEST_F(Services, OperationKeysAreGrantedOrRefusedByTheWindowCapability) {
    struct Case {
        const char* key;
        const char* window;
        const char* answer;  // the exact answer text (JSON or error)
    } cases[] = {
        {"plugin:app|version", "main", R"("0.6.6")"},
        {"plugin:app|name", "main", R"("Velnor")"},
        {"plugin:app|identifier", "main", R"("org.velnor.app")"},
        {"plugin:app|version", "other", "Command plugin:app|version not allowed on window other"},
        {"plugin:window|set_title", "main", "Command plugin:window|set_title not allowed on window main"},
        {"plugin:window|set_size", "main", "Command plugin:window|set_size not allowed on window main"},
        {"plugin:app|app_hide", "main", "Command plugin:app|app_hide not allowed on window main"},
        {"plugin:fs|stat", "main", "Command plugin:fs|stat not allowed on window main"},
        {"plugin:fs|open", "main", "Command plugin:fs|open not allowed on window main"},
        {"plugin:fs|watch", "main", "Command plugin:fs|watch not allowed on window main"},
        {"plugin:updater|download_and_install", "main", "plugin:updater|download_and_install is not supported"},
        {"plugin:fs|rename", "main", "plugin:fs|rename is not supported"},
        {"plugin:window-state|filename", "main", R"(".window-state.json")"},
        {"plugin:window-state|save_window_state", "main", "plugin:window-state|save_window_state is not supported"},
        {"plugin:dialog|ask", "main", "no native dialog in this host: the page answers plugin:dialog|ask"},
        {"plugin:dialog|open", "main", "no native dialog in this host: the page answers plugin:dialog|open"},
    };
    for (const auto& c : cases) {
        Reply r = call(c.key, InvokeBody::from_json(Json::object()), c.window);
        EXPECT_EQ(r.body, c.answer) << c.key << " on " << c.window;
    }
    // An application command needs no grant.
    EXPECT_EQ(call("get_analytics", Json::object()).body.find("not allowed"), std::string::npos);
}

TEST_F(Services, FilesAreReachableOnlyAfterADialogPick) {
    TempDir home;
    std::string secret = home.file("notes.txt", "never picked");
    std::string report = home.file("reports/a.pdf", "%PDF-a");
    home.file("reports/B.PDF", "%PDF-b");
    std::string nested = home.file("reports/2024/c.pdf", "%PDF-c");
    // deep_folder is "reports": it holds a.pdf and B.PDF directly, and c.pdf one level down in
    // 2024.
    std::string deep_folder = (home.path / "reports").string();

    // Nothing is reachable before a pick, even under the home folder.
    const char* home_env = std::getenv("HOME");
    // HOME may be unset or empty where the tests run, so that check runs only when HOME has a
    // value.
    if (home_env && *home_env) {
        Reply r = call("plugin:fs|read_dir", Json{{"path", home_env}});
        EXPECT_EQ(r.body, std::string("forbidden path: ") + home_env);
    }
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", secret}}).body, "forbidden path: " + secret);
    EXPECT_EQ(call("plugin:fs|read_dir", Json{{"path", deep_folder}}).body, "forbidden path: " + deep_folder);

    // A picked folder lists, and its direct entries can be read; deeper ones only after a recursive pick.
    Reply picked = pick_folder(deep_folder, false);
    // A pick answers the picked path as a JSON string.
    EXPECT_EQ(picked.body, Json(deep_folder).dump());
    Reply listing = call("plugin:fs|read_dir", Json{{"path", deep_folder}});
    ASSERT_TRUE(ok(listing)) << listing.body;
    // JSON arrays compare in order, so the listing must be sorted by name as bytes: "2024" before
    // "B.PDF" before "a.pdf", since digits and capitals come before lowercase letters.
    EXPECT_EQ(Json::parse(listing.body),
              Json::parse(R"([{"name":"2024","isDirectory":true,"isFile":false,"isSymlink":false},
                              {"name":"B.PDF","isDirectory":false,"isFile":true,"isSymlink":false},
                              {"name":"a.pdf","isDirectory":false,"isFile":true,"isSymlink":false}])"));
    Reply bytes = call("plugin:fs|read_file", Json{{"path", report}});
    // A file comes back as a Bytes reply whose body is the raw content.
    EXPECT_EQ(bytes.kind, Reply::Kind::Bytes);
    EXPECT_EQ(bytes.body, "%PDF-a");

    struct Refused {
        std::string path;
    } refused[] = {
        {nested},                                  // below a direct entry
        {deep_folder + "/../notes.txt"},          // out through ".."
        {deep_folder + "/2024/../../notes.txt"},  // in and out again
        {secret},                                  // beside the picked folder
        {"reports/a.pdf"},                         // relative
    };
    // Only the reply kind and the absence of c.pdf's content are checked, so the error text may
    // differ from path to path.
    for (const auto& c : refused) {
        Reply r = call("plugin:fs|read_file", Json{{"path", c.path}});
        EXPECT_EQ(r.kind, Reply::Kind::Error) << c.path;
        EXPECT_NE(r.body, "%PDF-c") << c.path;
    }

    // A symbolic link inside the picked folder does not lead outside it.
    stdfs::create_symlink(secret, home.path / "reports" / "link.txt");
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", deep_folder + "/link.txt"}}).kind, Reply::Kind::Error);

    // A recursive pick of the same folder brings nested files into reach, while the sibling
    // notes.txt stays out.
    pick_folder(deep_folder, true);
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", nested}}).body, "%PDF-c");
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", secret}}).body, "forbidden path: " + secret);
}

TEST_F(Services, PickedFilesAndSaveTargetsJoinTheScope) {
    TempDir dir;
    std::string one = dir.file("one.pdf", "1");
    std::string two = dir.file("two.pdf", "2");
    std::string out = (dir.path / "out" / "edited.pdf").string();
    stdfs::create_directories(dir.path / "out");

    // A single pick answers the path, a multiple one the list; cancelling answers null and adds nothing.
    EXPECT_EQ(call("plugin:dialog|open", Json{{"options", Json::object()}, {"picked", nullptr}}).body, "null");
    EXPECT_EQ(call("plugin:dialog|open", Json{{"options", {{"multiple", true}}}, {"picked", {one, two}}}).body,
              Json({one, two}).dump());
    // two can be read after the multiple pick, so each picked file joins the scope, not only the
    // first.
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", two}}).body, "2");
    // A list is refused when the options asked for one path.
    EXPECT_EQ(call("plugin:dialog|open", Json{{"options", Json::object()}, {"picked", {one, two}}}).body,
              "one path was asked for, several were picked");
    EXPECT_EQ(call("plugin:dialog|open", Json{{"options", Json::object()}, {"picked", "relative.pdf"}}).body,
              "the picked path is not absolute: relative.pdf");

    // Writing needs the bytes as the body and a save pick of the target.
    auto write = [&](const std::string& path, std::string bytes) {
        // from_bytes carries the file's bytes as the request body and the path in the JSON args.
        return call("plugin:fs|write_file", InvokeBody::from_bytes(std::move(bytes), Json{{"path", path}}));
    };
    // Before the save pick the target is still outside the scope.
    EXPECT_EQ(write(out, "new").body, "forbidden path: " + out);
    EXPECT_EQ(call("plugin:dialog|save", Json{{"options", {{"defaultPath", "edited.pdf"}}}, {"picked", out}}).body,
              Json(out).dump());
    // These are 8 bytes with a NUL in the middle, so the write and the read back must not stop at
    // the first zero byte.
    Reply written = write(out, std::string("%PDF\0bin", 8));
    EXPECT_TRUE(ok(written)) << written.body;
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", out}}).body, std::string("%PDF\0bin", 8));
    // Bytes sent as a JSON array are refused with a text that names the body as the only place for
    // them.
    EXPECT_EQ(call("plugin:fs|write_file", Json{{"path", out}, {"data", {1, 2, 3}}}).body,
              "plugin:fs|write_file takes the file's bytes as the request body");
    EXPECT_EQ(write(one, "replaced").body, "null");  // a picked file may be written over
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", one}}).body, "replaced");
}

// Before the page reports a save pick it asks whether the typed path names an existing file (to ask before
// replacing it); the question resolves a bare name as a pick would and widens no scope.
TEST_F(Services, TheSavePromptAsksWhetherTheTypedPathExists) {
    TempDir dir;
    const std::string existing = (dir.path / "report.csv").string();
    const std::string fresh = (dir.path / "new.csv").string();
    std::ofstream(existing) << "kept";
    // The "exists" key asks the question in place of "picked", and the answer is the resolved path
    // with a flag.
    auto exists = [&](const Json& typed) { return call("plugin:dialog|save", Json{{"options", Json::object()}, {"exists", typed}}).body; };
    EXPECT_EQ(exists(existing), Json({{"path", existing}, {"exists", true}}).dump());
    EXPECT_EQ(exists(fresh), Json({{"path", fresh}, {"exists", false}}).dump());
    // A pick in the folder makes it the default one; a bare name is then looked up there.
    call("plugin:dialog|save", Json{{"options", Json::object()}, {"picked", fresh}});
    // After the pick of new.csv its folder is the default one, so the bare name "report.csv"
    // resolves to the existing file there.
    EXPECT_EQ(exists("report.csv"), Json({{"path", existing}, {"exists", true}}).dump());
    EXPECT_EQ(exists("sub/x.csv"), "the picked path is not absolute: sub/x.csv");
    // A value that is not a string is refused as invalid args.
    EXPECT_EQ(exists(3), "invalid args `exists`: expected a path");
    // Asking added nothing to the scope, so writing the existing file is still forbidden.
    EXPECT_EQ(call("plugin:fs|write_file", InvokeBody::from_bytes("x", Json{{"path", existing}})).body,
              "forbidden path: " + existing);
}

// Writing a file, whole or appended, takes a regular file or one of the exports' output devices: a pipe, a
// socket, a folder or another device is refused at once with the write's own text, and nothing is left behind.
TEST_F(Services, WritesRefuseWhatIsNoRegularFileAtOnce) {
    TempDir dir;
    const std::string fifo = (dir.path / "pipe.pdf").string();
    // The pipe, a link to it, a listening Unix socket and a folder all sit in dir; /dev/zero is
    // added in the loop.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir.path / "link.pdf").string();
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    const std::string socket_path = (dir.path / "socket.pdf").string();
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy copies at most one byte fewer than sun_path holds, so the last byte stays zero from
    // addr{} and the path stays terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file at socket_path, which is the node the write has to meet.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(sock, 1), 0);
    const std::string folder = (dir.path / "folder").string();
    stdfs::create_directories(folder);

    auto write = [&](const std::string& path, bool append) {
        fs_scope().allow_file(path);  // as a save pick of it would
        Json args{{"path", path}};
        if (append) args["options"] = {{"append", true}};
        auto promise = std::make_shared<std::promise<Reply>>();
        auto answer = promise->get_future();
        CommandRequest request;
        request.name = "plugin:fs|write_file";
        request.body = InvokeBody::from_bytes("bytes", std::move(args));
        request.window = "main";
        request.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
        app_->handle(std::move(request));
        if (answer.wait_for(GUARD) != std::future_status::ready) {
            // Let a writer that opened the pipe go before failing.
            int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            // answer.wait() has no time limit, so the write is expected to return once a reader
            // has opened the pipe.
            answer.wait();
            ::close(reader);
            ADD_FAILURE() << "the write waited on " << path;
        }
        return answer.get();
    };
    // Each of the five non-regular targets is written whole and appended, ten writes in all, and
    // each must fail with the same text.
    for (const std::string& path : {fifo, link, socket_path, folder, std::string("/dev/zero")}) {
        for (bool append : {false, true}) {
            SCOPED_TRACE(path + (append ? " appended" : " whole"));
            Reply r = write(path, append);
            ASSERT_EQ(r.kind, Reply::Kind::Error) << r.body;
            EXPECT_EQ(r.body, "failed to write file " + path + ": not a regular file");
        }
    }
    ::close(sock);
    // The pipe is still a fifo, so no write replaced it with a regular file.
    EXPECT_TRUE(stdfs::is_fifo(fifo));
    EXPECT_TRUE(stdfs::is_empty(folder));
    // dir held pipe.pdf, link.pdf, socket.pdf and folder, so four entries mean the writes created
    // nothing.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path)) ++entries;
    EXPECT_EQ(entries, 4u);  // no temporary file left

    // Regular files and the output devices are written as before.
    const std::string file = (dir.path / "notes.txt").string();
    for (const std::string& path : {file, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(write(path, false).body, "null");
        EXPECT_EQ(write(path, true).body, "null");
    }
    // The whole write gives "bytes" and the appended write adds "bytes", so the file reads
    // "bytesbytes". /dev/null took both writes without an error.
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", file}}).body, "bytesbytes");
}

// The loopback host's save prompt offers bare file names (as the pages' default names are): such a name is
// saved in the folder last used, else in Documents, else in the home folder, and the prompt can show which.
TEST_F(Services, ABareNameInTheSavePromptGoesToTheDefaultFolder) {
    TempDir home;
    const char* old_home = std::getenv("HOME");
    // The old HOME is copied into saved_home because setenv may invalidate the pointer getenv
    // returned; it is restored at the end of the test.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", home.path.c_str(), 1);
    const std::string documents = (home.path / "Documents").string();
    const std::string elsewhere = (home.path / "reports").string();
    // "defaultFolder" asks which folder a bare name would go to, and the answer comes as a JSON
    // string.
    auto folder = [&] { return call("plugin:dialog|save", Json{{"options", Json::object()}, {"defaultFolder", true}}).body; };
    auto save = [&](const std::string& picked) {
        return call("plugin:dialog|save", Json{{"options", {{"defaultPath", "fit_tests.csv"}}}, {"picked", picked}}).body;
    };
    // Whatever an earlier pick of this process left: a folder that is gone since.
    stdfs::create_directories(elsewhere);
    save(elsewhere + "/earlier.csv");
    // The remembered folder is now missing, so the first step has to fall back to another folder.
    stdfs::remove_all(elsewhere);
    struct Step {
        const char* what;
        std::function<void()> before;
        std::string picked, answer, folder_after;
    };
    // The steps run in order and share state: each step's pick may change the remembered folder
    // that the next step starts from.
    const Step steps[] = {
        {"no Documents folder: the home folder", [] {}, "fit_tests.csv", Json((home.path / "fit_tests.csv").string()).dump(),
         Json(home.path.string()).dump()},
        {"a full path is kept, its folder used next", [&] { stdfs::create_directories(elsewhere); },
         elsewhere + "/one.pdf", Json(elsewhere + "/one.pdf").dump(), Json(elsewhere).dump()},
        {"a bare name follows the last folder", [] {}, "two.pdf", Json(elsewhere + "/two.pdf").dump(), Json(elsewhere).dump()},
        {"the last folder gone: Documents", [&] {
             stdfs::remove_all(elsewhere);
             stdfs::create_directories(documents);
         },
         "three.xlsx", Json(documents + "/three.xlsx").dump(), Json(documents).dump()},
        {"a relative path with folders is still refused", [] {}, "sub/four.csv",
         "the picked path is not absolute: sub/four.csv", Json(documents).dump()},
        {"so is a dot", [] {}, "..", "the picked path is not absolute: ..", Json(documents).dump()},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // before prepares the folders a step expects; after the save, the answer and the default
        // folder are both checked.
        step.before();
        EXPECT_EQ(save(step.picked), step.answer);
        EXPECT_EQ(folder(), step.folder_after);
    }
    // The resolved target joins the file-system scope like any pick.
    Reply written = call("plugin:fs|write_file", InvokeBody::from_bytes("x", Json{{"path", documents + "/three.xlsx"}}));
    EXPECT_TRUE(ok(written)) << written.body;
    // HOME is restored, or unset when it had no value before the test.
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
    else ::unsetenv("HOME");
}

// The cases show only http, https, mailto and tel addresses reaching the platform's open_url;
// every other scheme is answered "forbidden url".
TEST_F(Services, TheOpenerOpensOnlyMailTelephoneAndWebAddresses) {
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {
        {"https://example.org/help", true}, {"http://example.org", true}, {"mailto:support@example.org", true},
        {"tel:+441234567", true},           {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"velnor://app/", false},           {"ftp://example.org", false},
    };
    for (const auto& c : cases) {
        Reply r = call("plugin:opener|open_url", Json{{"url", c.url}});
        if (c.opens) EXPECT_EQ(r.body, "null") << c.url;
        else EXPECT_EQ(r.body, std::string("forbidden url: ") + c.url);
    }
    // The list matches the allowed cases in order, so each allowed address was passed on once and
    // no refused one got through.
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org/help", "http://example.org",
                                                 "mailto:support@example.org", "tel:+441234567"}));
}

// With a platform open_dialog set, the dialog's choice is the answer and joins the scope, while
// the page's "picked" value is ignored and stays forbidden.
TEST_F(Services, NativeDialogsIgnoreThePagesPick) {
    TempDir dir;
    std::string chosen = dir.file("chosen.csv", "c");
    std::string claimed = dir.file("claimed.csv", "x");
    services::OpenDialogOptions seen;
    services::Platform p;
    // The fake dialog records the options it got and answers at once with chosen.
    p.open_dialog = [&](const services::OpenDialogOptions& o, auto done) {
        seen = o;
        done(std::vector<std::string>{chosen});
    };
    // This platform replaces the one from SetUp, and TearDown resets it as usual.
    services::set_platform(std::move(p));
    Reply r = call("plugin:dialog|open",
                   Json{{"options", {{"title", "Pick"}, {"filters", {{{"name", "CSV Files"}, {"extensions", {"csv"}}}}}}},
                        {"picked", claimed}});
    EXPECT_EQ(r.body, Json(chosen).dump());
    EXPECT_EQ(seen.title, "Pick");
    ASSERT_EQ(seen.filters.size(), 1u);
    EXPECT_EQ(seen.filters[0].name, "CSV Files");
    EXPECT_EQ(seen.filters[0].extensions, std::vector<std::string>{"csv"});
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", chosen}}).body, "c");
    EXPECT_EQ(call("plugin:fs|read_file", Json{{"path", claimed}}).body, "forbidden path: " + claimed);
}

TEST(DialogFilters, ExtensionsMatchInAnyLetterCase) {
    // Each letter becomes a [xX] bracket so that a filter matches in any case. Other characters
    // stay as they are, and '[' and ']' are bracketed so they match literally: "x[1]" gives
    // "*.[xX][[]1[]]".
    EXPECT_EQ(services::case_insensitive_glob("pdf"), "*.[pP][dD][fF]");
    EXPECT_EQ(services::case_insensitive_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(services::case_insensitive_glob("x[1]"), "*.[xX][[]1[]]");
}

TEST(WindowStateFile, SurvivesARestartAndKeepsOtherWindows) {
    TempDir dir;
    std::string path = (dir.path / "org.velnor.app" / services::WINDOW_STATE_FILENAME).string();
    // The org.velnor.app folder does not exist yet, so the first save must create it.
    EXPECT_TRUE(services::load_window_states(path).empty());  // first start: no file

    services::WindowState main_state{1000, 700, 40, 30, true, true, true, true, false};
    ASSERT_TRUE(services::save_window_state(path, "main", main_state));
    // Saving another window keeps main's entry, and saving main again replaces it, so two entries
    // remain.
    ASSERT_TRUE(services::save_window_state(path, "other", services::WindowState{640, 480}));
    main_state.fullscreen = true;
    ASSERT_TRUE(services::save_window_state(path, "main", main_state));

    auto states = services::load_window_states(path);
    ASSERT_EQ(states.size(), 2u);
    const auto& s = states.at("main");
    EXPECT_EQ(std::tie(s.width, s.height, s.x, s.y, s.has_position), std::make_tuple(1000, 700, 40, 30, true));
    EXPECT_TRUE(s.maximized);
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.decorated);
    EXPECT_TRUE(s.fullscreen);
    // other was saved with a size only, and it still has no position after the round trip.
    EXPECT_FALSE(states.at("other").has_position);
}

TEST(WindowStateFile, ADamagedFileGivesTheConfiguredWindow) {
    TempDir dir;
    struct Case {
        const char* text;
        std::size_t entries;
    } cases[] = {
        {"", 0},
        {"{not json", 0},
        {"[1,2]", 0},
        {R"({"main":7})", 0},
        {R"({"main":{"width":-5,"height":600,"x":"a"}})", 1},
    };
    // Each text is written over the same state.json. Any text that is not an object of objects
    // gives no entries, while the entry with a negative width and a non-number x is kept with
    // width 0 and no position.
    for (const auto& c : cases) {
        std::string path = dir.file("state.json", c.text);
        auto states = services::load_window_states(path);
        EXPECT_EQ(states.size(), c.entries) << c.text;
        if (c.entries) {
            EXPECT_EQ(states.at("main").width, 0) << c.text;  // unusable size: the configured one applies
            EXPECT_FALSE(states.at("main").has_position) << c.text;
        }
    }
    // A folder that cannot be made (a file stands in its way) fails the save without touching anything.
    std::string blocker = dir.file("blocker", "x");
    EXPECT_FALSE(services::save_window_states(blocker + "/sub/state.json", {}));
}

TEST(WindowStateFile, LivesUnderTheIdentifiersConfigFolder) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    // An absolute XDG_CONFIG_HOME is used as the config folder; a relative one is passed over in
    // favour of HOME/.config.
    EXPECT_EQ(services::window_state_path("org.velnor.app"), "/tmp/cfg/org.velnor.app/.window-state.json");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    // The expected path takes HOME, or "/" when HOME is unset.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
    EXPECT_EQ(services::window_state_path("org.velnor.app"), home + "/.config/org.velnor.app/.window-state.json");
    // XDG_CONFIG_HOME is restored, or unset when it had no value before the test.
    if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
}
