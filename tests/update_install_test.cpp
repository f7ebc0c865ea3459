// Installing a downloaded update into a temporary copy of the application's folder: only a non-empty ELF 64-bit
// x86-64 `velnor` whose own `--version` names the offered version replaces the old executable, in one rename;
// anything else leaves the old executable and the folder as they were.
#include "framework/services/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/store_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "util/base64.hpp"

using namespace velnor;
using namespace velnor::framework;
using velnor::testing::SigningKey;
using velnor::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// A small real program standing in for a release: `--version` prints "velnor $VELNOR_STUB_VERSION".
const std::string STUB = std::string(VELNOR_BINARY_DIR) + "/velnor-version-stub";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const stdfs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// Counts the direct entries of a folder, to show an install leaves no extra file behind.
std::size_t entries(const stdfs::path& folder) {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), {}));
}

// The application's folder with its old executable.
struct AppFolder {
    TempDir dir;
    stdfs::path target = dir / "app" / "velnor";
    AppFolder() {
        stdfs::create_directories(target.parent_path());
        write_file(target, "old executable");
        // An unusual mode, so the tests can check the new executable keeps the old one's
        // permissions.
        chmod(target.c_str(), 0751);
    }
};

// Sets an environment variable for the stub for one scope.
struct StubEnv {
    // The variable is removed on destruction, not reset to any earlier value.
    const char* name;
    StubEnv(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
    ~StubEnv() { ::unsetenv(name); }
};

// Uses the key's public key and "0.6.6" as the current version, which `install` uses as the
// update's starting version.
updater::Settings settings_for(const SigningKey& key) { return updater::Settings{"", key.pubkey(), "0.6.6", true}; }

// Packs the executable under `name` and holds the package in an unnamed file. It then signs the
// package for the offered version, base64-encodes that signature into the update, and installs to
// `target`.
Outcome<void> install(const SigningKey& key, const updater::Settings& settings, std::string_view version,
                      const std::string& executable, const std::string& target, std::string_view name = "velnor") {
    const std::string package = velnor::testing::make_package(executable, name);
    updater::Package held(velnor::testing::unnamed_file(package));
    updater::Update u{settings.current_version, std::string(version), "", std::nullopt, "",
                      util::base64_encode(key.sign_release(package, version)), ""};
    return updater::install(settings, u, held, target);
}

// A successful install replaces the contents, keeps mode 0751 and leaves only the executable in
// its folder.
TEST(UpdateInstall, AnExecutableReportingTheOfferedVersionReplacesTheOldOne) {
    AppFolder app;
    SigningKey key;
    StubEnv version("VELNOR_STUB_VERSION", "0.7.0");
    const std::string stub = read_file(STUB);
    ASSERT_FALSE(stub.empty());

    auto r = install(key, settings_for(key), "0.7.0", stub, app.target.string());
    ASSERT_TRUE(r) << r.error();
    // Compared with EXPECT_TRUE so that a failure does not print the whole executable.
    EXPECT_TRUE(read_file(app.target) == stub);  // (not printed: a whole executable)
    EXPECT_EQ(stdfs::status(app.target).permissions() & stdfs::perms::all, stdfs::perms(0751));
    EXPECT_EQ(entries(app.target.parent_path()), 1u);  // no temporary file or folder left
}

// Each case starts from a fresh folder, expects its error followed by "; the update was not
// installed", and checks the old executable is the folder's only entry.
TEST(UpdateInstall, AnythingButTheOfferedReleasesExecutableChangesNothing) {
    SigningKey key;
    const std::string stub = read_file(STUB);
    // Every patched offset must lie inside the stub.
    ASSERT_GT(stub.size(), 64u);
    auto patched = [&](std::size_t at, unsigned char value) {
        std::string s = stub;
        // Each patched case changes a single header byte, as the case names describe.
        s[at] = static_cast<char>(value);
        return s;
    };
    auto settings = settings_for(key);
    auto hasty = settings;
    // A copy with a short version timeout, so the silent case fails quickly and its message names
    // 300 ms.
    hasty.limits.version_timeout = std::chrono::milliseconds(300);
    struct Case {
        const char* name;
        std::string executable;
        const char* stub_version;  // what the stub prints after "velnor "
        const char* silent;        // set: the stub never answers
        const updater::Settings* settings;
        std::string error;
    } cases[] = {
        {"empty", "", "0.7.0", nullptr, &settings, "the update's `velnor` is empty"},
        {"a shell script", "#!/bin/sh\necho velnor 0.7.0\n", "0.7.0", nullptr, &settings,
         "the update's `velnor` is not an ELF 64-bit x86-64 executable"},
        {"truncated header", stub.substr(0, 20), "0.7.0", nullptr, &settings,
         "the update's `velnor` is not an ELF 64-bit x86-64 executable"},
        {"32-bit class", patched(4, 1), "0.7.0", nullptr, &settings,
         "the update's `velnor` is not an ELF 64-bit x86-64 executable"},
        {"big-endian", patched(5, 2), "0.7.0", nullptr, &settings,
         "the update's `velnor` is not an ELF 64-bit x86-64 executable"},
        {"for AArch64", patched(18, 183), "0.7.0", nullptr, &settings,
         "the update's `velnor` is not an ELF 64-bit x86-64 executable"},
        {"a relocatable object", patched(16, 1), "0.7.0", nullptr, &settings,
         "the update's `velnor` is not an ELF 64-bit x86-64 executable"},
        {"reports the old version", stub, "0.6.6", nullptr, &settings,
         "the update's `velnor --version` printed \"velnor 0.6.6\", not \"velnor 0.7.0\""},
        {"reports another version", stub, "0.7.0-rc.1", nullptr, &settings,
         "the update's `velnor --version` printed \"velnor 0.7.0-rc.1\", not \"velnor 0.7.0\""},
        {"never answers", stub, "0.7.0", "1", &hasty, "the update's `velnor --version` did not finish within 300 ms"},
    };
    for (const auto& c : cases) {
        AppFolder app;
        StubEnv version("VELNOR_STUB_VERSION", c.stub_version);
        std::optional<StubEnv> silent;
        // The silencing variable is set only for the case that asks for it, and is removed at the
        // end of that iteration.
        if (c.silent) silent.emplace("VELNOR_STUB_SILENT", c.silent);
        auto r = install(key, *c.settings, "0.7.0", c.executable, app.target.string());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error + "; the update was not installed") << c.name;
        EXPECT_EQ(read_file(app.target), "old executable") << c.name;
        EXPECT_EQ(entries(app.target.parent_path()), 1u) << c.name;
    }
}

// These failures carry no "; the update was not installed" suffix, but still leave the old
// executable alone. A package without the expected executable name is refused. So is a package
// whose bytes no longer match their signature, or whose signature is for another version or
// platform.
TEST(UpdateInstall, APackageThatDoesNotHoldItsReleaseChangesNothing) {
    SigningKey key;
    StubEnv version("VELNOR_STUB_VERSION", "0.7.0");
    const std::string stub = read_file(STUB);
    auto settings = settings_for(key);

    // No `velnor` in the package.
    {
        AppFolder app;
        auto r = install(key, settings, "0.7.0", stub, app.target.string(), "something-else");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the update package holds no `velnor` executable");
        EXPECT_EQ(read_file(app.target), "old executable");
        EXPECT_EQ(entries(app.target.parent_path()), 1u);
    }
    // A package that no longer matches its signature, or a signature for another release.
    const std::string package = velnor::testing::make_package(stub);
    std::string flipped = package;
    // Flips one bit of the middle byte, so the package no longer matches the signature made over
    // the unflipped bytes.
    flipped[flipped.size() / 2] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::string signature;
        std::string error;
    } cases[] = {
        {"tampered", flipped, key.sign_release(package, "0.7.0"), "the package does not match its signature"},
        {"signed for 0.6.5", package, key.sign_release(package, "0.6.5"), std::string(updater::OFFER_MISMATCH)},
        {"signed for AArch64", package, key.sign_release(package, "0.7.0", "linux-aarch64"),
         std::string(updater::OFFER_MISMATCH)},
    };
    for (const auto& c : cases) {
        AppFolder app;
        updater::Package held(velnor::testing::unnamed_file(c.bytes));
        // Built directly, so the signature can be made over bytes other than the ones installed.
        updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, "", util::base64_encode(c.signature), ""};
        auto r = updater::install(settings, u, held, app.target.string());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(read_file(app.target), "old executable") << c.name;
        EXPECT_EQ(entries(app.target.parent_path()), 1u) << c.name;
    }
}

// A small package may unpack to far more than it weighs: past the unpacked bound (lowered here) it is refused,
// whether the executable itself or an entry before it (inflated to be skipped) passes the bound.
TEST(UpdateInstall, APackageThatUnpacksPastItsBoundChangesNothing) {
    SigningKey key;
    StubEnv version("VELNOR_STUB_VERSION", "0.7.0");
    const std::string stub = read_file(STUB);
    auto settings = settings_for(key);
    // The bound lets the stub alone unpack, but not the stub plus two megabytes of zeros.
    settings.limits.unpacked_bytes = stub.size() + (64 << 10);
    const std::string zeros(2 << 20, '\0');  // a few kilobytes packed
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
    } cases[] = {
        {"the executable", {{"velnor", stub + zeros}}},
        {"an entry before it", {{"padding", zeros}, {"velnor", stub}}},
        {"entries before it, each within the bound", {{"a", stub}, {"b", stub}, {"c", stub}, {"velnor", stub}}},
    };
    for (const auto& c : cases) {
        AppFolder app;
        const std::string package = velnor::testing::make_package(c.files);
        // The packed size stays under the bound, so the refusal can only come from the unpacked
        // size.
        ASSERT_LT(package.size(), settings.limits.unpacked_bytes) << c.name;
        updater::Package held(velnor::testing::unnamed_file(package));
        updater::Update u{"0.6.6", "0.7.0", "", std::nullopt, "", util::base64_encode(key.sign_release(package, "0.7.0")), ""};
        auto r = updater::install(settings, u, held, app.target.string());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), "the update package unpacks to more than " + updater::bytes_text(settings.limits.unpacked_bytes) +
                                 "; the update was not installed")
            << c.name;
        EXPECT_EQ(read_file(app.target), "old executable") << c.name;
        EXPECT_EQ(entries(app.target.parent_path()), 1u) << c.name;
    }
    // Within the bound the same executable installs.
    AppFolder app;
    // The same lowered bound still accepts the stub by itself.
    ASSERT_TRUE(install(key, settings, "0.7.0", stub, app.target.string()));
    EXPECT_TRUE(read_file(app.target) == stub);
}

TEST(UpdateInstall, AnUnwritableFolderFailsAndChangesNothing) {
    TempDir dir;
    SigningKey key;
    auto blocker = dir / "plain-file";
    write_file(blocker, "a regular file");
    // The parent of the target is a regular file, so the folder cannot be written.
    auto target = blocker / "velnor";  // a path under a regular file
    StubEnv version("VELNOR_STUB_VERSION", "0.7.0");
    auto r = install(key, settings_for(key), "0.7.0", read_file(STUB), target.string());
    ASSERT_FALSE(r);
    // The error names the parent path and the system's reason; the blocking file's contents stay
    // as they were.
    EXPECT_EQ(r.error(), "the folder " + blocker.string() +
                             " of the application cannot be written (Not a directory); the update was not installed");
    EXPECT_EQ(read_file(blocker), "a regular file");
}

// The application answers the updater's question itself, before anything else starts.
TEST(UpdateInstall, TheApplicationReportsItsOwnVersion) {
    TempDir dir;
    // Opens the built application itself, to check its own `--version` answer.
    updater::Package held(open((std::string(VELNOR_BINARY_DIR) + "/velnor").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.fd(), 0);
    // The timeout is generous because this runs the full application rather than the stub.
    auto ok = updater::check_executable(held.fd(), "0.6.6", std::chrono::seconds(60), dir.path().string());
    EXPECT_TRUE(ok) << ok.error();
    auto other = updater::check_executable(held.fd(), "0.7.0", std::chrono::seconds(60), dir.path().string());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "the update's `velnor --version` printed \"velnor 0.6.6\", not \"velnor 0.7.0\"");
    // Checking the executable twice leaves nothing in the folder passed to it.
    EXPECT_EQ(entries(dir.path()), 0u);
}

}  // namespace
