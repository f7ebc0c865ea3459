#pragma once
// The per-user folders of the platform: the home directory and the application's data folder.
#include <filesystem>
#include <optional>

namespace velnor::platform {

// $HOME when set and not empty, else the home directory of the user database; none when neither is known.
std::optional<std::filesystem::path> home_directory();

// The application's data folder, not created: $XDG_DATA_HOME/Velnor when XDG_DATA_HOME is an absolute
// path, else <home>/.local/share/Velnor; none when there is no home directory either.
std::optional<std::filesystem::path> data_directory();

}  // namespace velnor::platform
