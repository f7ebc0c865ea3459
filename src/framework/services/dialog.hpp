#pragma once
// The dialog service's argument readers, shared with the desktop host's dialogs.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/services/platform.hpp"

namespace velnor::framework::services {

OpenDialogOptions read_open_options(const nlohmann::json& options);
SaveDialogOptions read_save_options(const nlohmann::json& options);

// A glob matching files ending in "." + extension in any letter case: "pdf" gives "*.[pP][dD][fF]".
std::string case_insensitive_glob(std::string_view extension);

}  // namespace velnor::framework::services
