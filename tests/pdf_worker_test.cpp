// Documents that explode when read or drawn (a content stream that inflates far, deeply nested graphics
// states, form XObjects drawing each other over many levels), through the commands: each fails its own
// command with the reason, while this process (the core) goes on and normal documents are read and drawn
// meanwhile and after. Readers run with lowered limits here, so that a case ends in seconds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "pdf_worker/pdf_worker.hpp"
#include "pdf_worker/wire.hpp"
#include "support/child_process.hpp"
#include "support/dispatch_calls.hpp"
#include "support/import_fixtures.hpp"
#include "support/pdf_fixtures.hpp"
#include "support/store_fixtures.hpp"

using namespace velnor;
using Json = nlohmann::json;
using velnor::testing::deliver;
using velnor::testing::TempDir;
using velnor::testing::TempStore;
namespace fs = std::filesystem;
namespace worker = velnor::pdf_worker;

namespace {

constexpr auto GUARD = std::chrono::seconds(240);  // only against a hang; never a timing assertion

std::string text_of(std::future<framework::Reply>& answer) { return velnor::testing::text_of(answer, GUARD); }

const std::string READ_FAILED = "error: PDF extraction failed: the document needs more memory or time than allowed";
const std::string DRAW_FAILED = "error: Failed to load PDF: the document needs more memory or time than allowed";

// Limits low enough for each exploding shape to pass them within seconds, high enough for a text report.
class ExplodingDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = worker::testing::limits();
        worker::testing::set_limits({1ull << 30, std::chrono::seconds(6), std::chrono::seconds(6)});
    }
    void TearDown() override { worker::testing::set_limits(saved_); }

    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    struct Shape {
        std::string name;
        void (*write)(const std::string& path);
    };
    static std::vector<Shape> shapes() {
        return {
            {"inflating.pdf", [](const std::string& p) { fixtures::write_inflating_pdf(p, 128u << 20); }},
            {"nested.pdf", [](const std::string& p) { fixtures::write_nested_save_pdf(p, 2'000'000); }},
            {"forms.pdf", [](const std::string& p) { fixtures::write_form_tree_pdf(p, 10, 10); }},
        };
    }

    TempStore store_;
    TempDir dir_;
    worker::Limits saved_;
};

Json view(const std::string& path) { return Json{{"path", path}, {"page", 1}, {"scale", 1.0}}; }

// Waits until `n` reader calls have been made since the process started (a marked state, not a timing guess).
void wait_for_calls_made(int n) {
    while (worker::testing::calls_made() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

TEST_F(ExplodingDocuments, EachFailsItsOwnCommandWhileNormalDocumentsAreReadAndDrawn) {
    const std::string report = file("report.pdf");
    fixtures::write_numbered_report_pdf(report, 1);
    auto normal_view = deliver("render_pdf_page", view(report));
    const std::string picture = text_of(normal_view);
    ASSERT_EQ(picture.rfind("\"data:image/png;base64,", 0), 0u) << picture.substr(0, 200);

    int n = 1;
    for (const auto& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const std::string path = file(shape.name);
        shape.write(path);
        const int before = worker::testing::calls_made();
        auto read = deliver("process_pdf", Json{{"path", path}});
        auto drawn = deliver("render_pdf_page", view(path));
        wait_for_calls_made(before + 2);

        // Meanwhile: another report is imported, another page drawn, its pages counted.
        const std::string other = file("other" + std::to_string(++n) + ".pdf");
        fixtures::write_numbered_report_pdf(other, n);
        auto imported = deliver("process_pdf", Json{{"path", other}});
        auto counted = deliver("get_pdf_page_count", Json{{"path", other}});
        auto other_view = deliver("render_pdf_page", view(report));
        EXPECT_NE(text_of(imported).find("\"success\":true"), std::string::npos);
        EXPECT_EQ(text_of(counted), "1");
        EXPECT_EQ(text_of(other_view), picture);

        EXPECT_EQ(text_of(read), READ_FAILED);
        EXPECT_EQ(text_of(drawn), DRAW_FAILED);
        auto size = deliver("get_pdf_page_size", Json{{"path", path}, {"page", 1}});
        EXPECT_EQ(text_of(size), R"({"width":612.0,"height":792.0})");  // opening it costs nothing
    }
    // Right after, by fresh readers: the same answers as before.
    auto again = deliver("render_pdf_page", view(report));
    EXPECT_EQ(text_of(again), picture);
    auto duplicate = deliver("process_pdf", Json{{"path", report}});
    EXPECT_NE(text_of(duplicate).find("\"success\":true"), std::string::npos);
}

TEST_F(ExplodingDocuments, AScanImportsTheOthersAndSkipsTheFileUntilItChanges) {
    fixtures::write_numbered_report_pdf(file("a.pdf"), 1);
    fixtures::write_form_tree_pdf(file("forms.pdf"), 10, 10);
    fixtures::write_numbered_report_pdf(file("b.pdf"), 2);
    const std::string failed = "Failed to extract PDF text: PDF extraction failed: the document needs more memory or "
                               "time than allowed";
    auto scan = [&](int* reads) {
        const int before = worker::testing::calls_made();
        auto answer = deliver("scan_folder_now", Json{{"path", dir_.path().string()}, {"recursive", false}});
        Json results = Json::parse(text_of(answer));
        *reads = worker::testing::calls_made() - before;
        std::map<std::string, Json> by_name;
        for (auto& r : results) by_name[fs::path(r["path"].get<std::string>()).filename().string()] = r;
        return by_name;
    };

    int reads = 0;
    auto first = scan(&reads);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(first["a.pdf"]["success"], true);
    EXPECT_EQ(first["b.pdf"]["success"], true);
    EXPECT_EQ(first["forms.pdf"],
              (Json{{"path", file("forms.pdf")}, {"success", false}, {"message", failed}, {"record_id", nullptr},
                    {"is_duplicate", false}}));

    // The next scan (as at the next start) does not read it again: the same failure, two readings.
    auto second = scan(&reads);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(second["a.pdf"]["is_duplicate"], true);
    EXPECT_EQ(second["forms.pdf"], first["forms.pdf"]);

    // Changed, it is read again; replaced by a good report, it is imported.
    fixtures::write_form_tree_pdf(file("forms.pdf"), 10, 11);
    auto third = scan(&reads);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(third["forms.pdf"], first["forms.pdf"]);
    fixtures::write_numbered_report_pdf(file("forms.pdf"), 3);
    auto fourth = scan(&reads);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(fourth["forms.pdf"]["success"], true);
    auto fifth = scan(&reads);
    EXPECT_EQ(reads, 3);  // forgotten once it read well: read like any other
    EXPECT_EQ(fifth["forms.pdf"]["is_duplicate"], true);
}

TEST(ExplodingDocumentsInAScannedFolder, NoLongerEndTheProgramAtEachStart) {
    // The whole program, its limits lowered by the testing build's variable, started twice on one data folder
    // whose scanned folder holds an exploding file: each start's scan answers, and the program answers after.
    TempDir home, folder;
    fixtures::write_numbered_report_pdf((folder / "a.pdf").string(), 1);
    fixtures::write_nested_save_pdf((folder / "nested.pdf").string(), 2'000'000);
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", home.path().string()},
                                                    {"HOME", home.path().string()},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"VELNOR_PDF_WORKER_LIMITS", "1024:6:6"}};
    const std::string program = std::string(VELNOR_BINARY_DIR) + "/velnor";
    const std::string scan_body = Json{{"path", folder.path().string()}, {"recursive", false}}.dump();
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        velnor::testing::ChildProcess core(program, {"--serve", "--port", "0"}, env);
        auto line = core.read_line();
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))")));
        httplib::Client client("127.0.0.1", std::stoi(m[1]));
        client.set_read_timeout(GUARD);
        const httplib::Headers token{{"X-Velnor-Token", m[2]}};
        auto scan = client.Post("/__ipc/scan_folder_now", token, scan_body, "application/json");
        ASSERT_TRUE(scan);
        ASSERT_EQ(scan->status, 200) << scan->body;
        std::map<std::string, Json> by_name;
        for (auto& r : Json::parse(scan->body)) by_name[fs::path(r["path"].get<std::string>()).filename()] = r;
        EXPECT_EQ(by_name["a.pdf"][start == 0 ? "success" : "is_duplicate"], true);
        EXPECT_EQ(by_name["nested.pdf"]["message"], "Failed to extract PDF text: PDF extraction failed: the document "
                                                    "needs more memory or time than allowed");
        auto count = client.Post("/__ipc/get_record_count", token, "{}", "application/json");
        ASSERT_TRUE(count);
        EXPECT_EQ(count->body, "1");
        core.kill();
    }
}

TEST(ReaderWire, MessagesRoundTripAndBadFramesAreRefused) {
    const worker::wire::Message m{worker::wire::Kind::Answered, {"", std::string("a\0b", 3), std::string(70000, 'x')}};
    const std::string frame = worker::wire::encode(m);
    auto back = worker::wire::decode(std::string_view(frame).substr(4));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, m.kind);
    EXPECT_EQ(back->fields, m.fields);
    EXPECT_FALSE(worker::wire::decode("").has_value());
    EXPECT_FALSE(worker::wire::decode(std::string("\x0b\x05\0\0\0ab", 8)).has_value());  // a field cut short
}

TEST(ReaderMode, OnlyTheCoreStartsAReader) {
    // Started by hand, without the core's socket, the reader mode says so and ends.
    const std::string program = std::string(VELNOR_BINARY_DIR) + "/velnor";
    const std::string out = velnor::testing::command_output(program + " --pdf-worker 1000000 2>&1; echo \"status $?\"");
    EXPECT_EQ(out, "velnor: --pdf-worker is started by the application itself\nstatus 2\n");
    EXPECT_EQ(velnor::testing::command_output(program + " --help"),
              "usage: velnor [--serve] [--port N] [--version] [--help]\n");
}
