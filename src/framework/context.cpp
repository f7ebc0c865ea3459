/*
 * Builds the AppContext once at start-up from the generated configuration. The version must parse
 * as a semantic version, and the embedded asset pack must exist and parse; each failure comes back
 * as an IoError. The default window icon is optional and is set only when the embedded RGBA has
 * exactly the expected size.
 */
#include "framework/context.hpp"

#include <charconv>

#include "util/resources.hpp"

namespace velnor::framework {

namespace generated {
AppContext config();
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    auto core = text.substr(0, text.find_first_of("-+"));
    if (core.size() < text.size() && core.size() + 1 == text.size()) return std::nullopt;  // "1.2.3-" or "1.2.3+"
    unsigned parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        auto end = i < 2 ? core.find('.', pos) : core.size();
        if (end == std::string_view::npos) return std::nullopt;
        auto digits = core.substr(pos, end - pos);
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
        pos = end + 1;
    }
    return SemVer{parts[0], parts[1], parts[2]};
}

Result<AppContext> generate_context() {
    AppContext c = generated::config();
    auto semver = parse_semver(c.version);
    if (!semver) return std::unexpected(AppError::io(IoError{std::nullopt, "version " + c.version + " is not a semantic version"}));
    c.semver = *semver;
    auto pack = resources::find("ui/assets.pack");
    if (!pack) return std::unexpected(AppError::io(IoError{std::nullopt, "the front end is not embedded"}));
    auto store = AssetStore::from_pack(*pack);
    if (!store) return std::unexpected(std::move(store).error());
    c.assets = std::make_shared<const AssetStore>(std::move(*store));
    constexpr int icon_size = 32;
    // The size must be 32 * 32 * 4 = 4096 bytes; any other size leaves the icon empty rather than
    // failing.
    if (auto icon = resources::find("icons/32x32.rgba"); icon && icon->size() == icon_size * icon_size * 4) {
        c.default_window_icon = {icon_size, icon_size, *icon};
    }
    return c;
}

std::string configured_version() { return generated::config().version; }

}  // namespace velnor::framework
