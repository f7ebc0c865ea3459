#pragma once
// The files the application keeps in its data folder, which no output written for the page may replace: the
// database file with the log, shared-memory and journal files SQLite keeps beside it, and the instance lock file.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velnor::util {

// The reasons of the Io error a write aimed at one of the store's files, or at the lock file, fails with.
inline constexpr std::string_view DATABASE_TARGET_REASON = "this is the application's database";
inline constexpr std::string_view LOCK_TARGET_REASON = "this is the application's lock file";

// Names the store's database file; the latest one named is the one protected. Its folder and those of its files
// that exist are held from then on, so they stay protected wherever they are moved or renamed.
void protect_database_file(const std::filesystem::path& file);
// Names the instance lock file; the latest one named is the one protected, held as the database file is.
void protect_lock_file(const std::filesystem::path& file);

// Fails with the Io error DATABASE_TARGET_REASON when `path`, after its links, is the database file or one of
// its "-wal", "-shm" and "-journal" companions, and with LOCK_TARGET_REASON when it is the lock file: the same
// file (device and inode) as one of them that existed when named or has one of their names in their folder now,
// or, whether or not a file has it, one of those names in that folder, wherever the folder has been moved.
Result<void> refuse_database_target(const std::string& path);

// Whether `e` is one of those refusals.
bool is_database_refusal(const AppError& e);

}  // namespace velnor::util
