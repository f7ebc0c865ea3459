#pragma once
// Files dropped on the desktop window. The web view gives the page a dropped file without its path, so the
// window's own drop handler reads the dropped URI list, lets the page reach each dropped file (exactly as a
// dialog pick of it does) and tells the page through the event "file-drop" {paths, x, y}: the files' paths
// and the drop point in the view's coordinates (the page's CSS pixels).
#include <string>
#include <string_view>
#include <vector>

namespace velnor::framework {

inline constexpr std::string_view FILE_DROP_EVENT = "file-drop";

// The local paths of the "file:" URIs of a drop, in order; other URIs and malformed ones are skipped.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// Adds the dropped regular files to the file-system scope and answers the event's payload, or an empty
// text when the drop holds no file (folders, paths that are no UTF-8 and anything else are left out).
std::string accept_drop(const std::vector<std::string>& uris, double x, double y);

}  // namespace velnor::framework
