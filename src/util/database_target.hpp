#pragma once
// The store's own files, which no output written for the page may replace: the database file and the log,
// shared-memory and journal files SQLite keeps beside it.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velnor::util {

// The reason of the Io error a write aimed at one of the store's files fails with.
inline constexpr std::string_view DATABASE_TARGET_REASON = "this is the application's database";

// Names the store's database file; the latest one named is the one protected.
void protect_database_file(const std::filesystem::path& file);

// Fails with the Io error DATABASE_TARGET_REASON when `path`, after its links, is the database file or one of
// its "-wal", "-shm" and "-journal" companions: the same file (device and inode) when it exists, and by name in
// the database file's folder whether or not it exists.
Result<void> refuse_database_target(const std::string& path);

// Whether `e` is that refusal.
bool is_database_refusal(const AppError& e);

}  // namespace velnor::util
