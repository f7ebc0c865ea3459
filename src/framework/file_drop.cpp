#include "framework/file_drop.hpp"

#include <glib.h>

#include <filesystem>

#include "framework/permissions.hpp"
#include "util/json_writer.hpp"

namespace velnor::framework {

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        GError* error = nullptr;
        gchar* hostname = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &hostname, &error);
        // A file on another machine ("file://host/...") is no path of this one.
        const bool local = !hostname || std::string_view(hostname).empty() || std::string_view(hostname) == "localhost";
        if (path && local) paths.emplace_back(path);
        g_free(path);
        g_free(hostname);
        if (error) g_error_free(error);
    }
    return paths;
}

std::string accept_drop(const std::vector<std::string>& uris, double x, double y) {
    std::vector<std::string> files;
    for (auto& path : dropped_paths(uris)) {
        // The page holds text: a path that is no UTF-8 could not come back to the core unchanged.
        if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)) continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        fs_scope().allow_file(path);
        files.push_back(std::move(path));
    }
    if (files.empty()) return {};
    std::string out = "{\"paths\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, files[i]);
    }
    out += "],\"x\":" + std::to_string(static_cast<long long>(x)) + ",\"y\":" + std::to_string(static_cast<long long>(y)) + "}";
    return out;
}

}  // namespace velnor::framework
