// Update benchmark: a 50 MB package downloaded over loopback with its verification, and the verification
// alone. Prints medians as "name: value unit" lines.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "framework/services/minisign.hpp"
#include "framework/services/updater.hpp"
#include "support/store_fixtures.hpp"
#include "support/update_fixtures.hpp"
#include "util/base64.hpp"
#include "support/bench_support.hpp"

using namespace velnor;
using namespace velnor::framework;

namespace {

using Clock = std::chrono::steady_clock;
// 50,000,000 is 6,250,000 × 8, so the 8-byte fill loop below covers every byte with no remainder.
constexpr std::size_t PACKAGE_BYTES = 50'000'000;
// Each measurement is taken five times, and the printed figures are the medians of those samples.
constexpr int RUNS = 5;

using velnor::testing::median;
using velnor::testing::seconds_of;

}  // namespace

int main() {
    // Random bytes do not compress: the package is as large as its content.
    std::string content(PACKAGE_BYTES, '\0');
    // A fixed seed makes the content, and so the package and its size, the same on every run of
    // the benchmark.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        auto v = random();
        // memcpy writes the 8-byte value in native byte order without an aliasing cast.
        std::memcpy(content.data() + i, &v, 8);
    }
    std::string package = velnor::testing::make_package(content);
    velnor::testing::SigningKey key;
    // The signature covers the built package, not the raw content; both the download and
    // verify_file check against it.
    std::string signature = key.sign(package);
    velnor::testing::UpdateServer server;
    server.serve_package(package);
    updater::Settings settings{server.endpoint(), key.pubkey(), "0.6.6", true};
    updater::Update update{"0.6.6", "0.7.0", "", std::nullopt, server.package_url(), util::base64_encode(signature), ""};

    std::vector<double> download_s;
    int progress = 0;
    for (int run = 0; run < RUNS; ++run) {
        // Reset at the start of each run, so the printed count is that of the last run only.
        progress = 0;
        updater::DownloadEvents events;
        events.progress = [&](std::uint64_t) { ++progress; };
        // The timed span covers the whole download call, which includes its verification; a failed
        // run is reported but its time is still recorded.
        download_s.push_back(seconds_of([&] {
            auto r = updater::download(settings, update, events);
            if (!r) std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
        }));
    }

    velnor::testing::TempDir dir;
    // Verification alone reads the package from a local file, so no network time enters these
    // samples.
    auto path = dir / "package.tar.gz";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(package.data(), 1, package.size(), f);
        std::fclose(f);
    }
    int fd = open(path.c_str(), O_RDONLY);
    auto pub = minisign::decode_public_key(key.pubkey());
    auto sig = minisign::parse_signature(signature);
    std::vector<double> verify_s;
    for (int run = 0; run < RUNS; ++run) {
        verify_s.push_back(seconds_of([&] {
            auto r = minisign::verify_file(fd, *pub, *sig);
            if (!r) std::fprintf(stderr, "verification failed: %s\n", r.error().c_str());
        }));
    }
    close(fd);

    // This is the package size after make_package, not the 50,000,000 content bytes.
    std::printf("update_package_bytes: %zu\n", package.size());
    std::printf("update_download_with_verification_median: %.3f s\n", median(download_s));
    std::printf("update_download_progress_updates: %d\n", progress);
    std::printf("update_verification_median: %.3f s\n", median(verify_s));
    return 0;
}
