#pragma once
// Helpers of the benchmarks that measure one operation on a large store: a store filled by velnor-seed, and
// the operation run in a fresh process of the benchmark itself, which reports its own time and memory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velnor::testing {

// Seconds `f` takes to run.
double seconds_of(const std::function<void()>& f);

// The middle value of `v` (the upper middle of an even count); `v` holds at least one value.
double median(std::vector<double> v);

// The most memory this process has held so far (the high-water mark of its resident set), in MB.
double peak_rss_mb();

// Fills the store of data folder `data_home` (as XDG_DATA_HOME) with `count` records by the build's
// velnor-seed, found beside the running program, and answers the database file. Exits the process on failure.
std::filesystem::path seed_store(const std::filesystem::path& data_home, std::uint64_t count);

// The wall time ("Run Time: real", in seconds) of each statement of `script`, run by one sqlite3 shell session on
// `file` with its output discarded; empty when the shell cannot be run.
std::vector<double> sqlite3_shell_times(const std::filesystem::path& file, const std::string& script);

// Runs the running program again with `args` and answers the first line it writes. Exits on failure.
std::string run_self(const std::vector<std::string>& args, std::chrono::seconds limit);

}  // namespace velnor::testing
