// Build step: packs the application icon's PNGs into the packaging formats and the window's icon.
//   velnor-pack-icons <folder> <32 px png> <128 px png> <256 px png>
// Writes into <folder>: icon.ico (the three PNGs as PNG entries), icon.icns (the same as icp5, ic07 and ic08)
// and 32x32.rgba (the 32 px image as 4,096 bytes of straight RGBA, rows top to bottom).
#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Png {
    int size = 0;
    std::string bytes;
};

std::optional<std::string> read(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// ICONDIR, one ICONDIRENTRY per image (a width or height of 256 is written as 0), then the PNG streams.
std::string ico(const std::vector<Png>& pngs) {
    std::string out;
    put_le(out, 0, 2);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint32_t>(pngs.size()), 2);
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(pngs.size());
    for (const auto& p : pngs) {
        out += static_cast<char>(p.size >= 256 ? 0 : p.size);
        out += static_cast<char>(p.size >= 256 ? 0 : p.size);
        out += '\0';  // no palette
        out += '\0';
        put_le(out, 1, 2);   // planes
        put_le(out, 32, 2);  // bits per pixel
        put_le(out, static_cast<std::uint32_t>(p.bytes.size()), 4);
        put_le(out, offset, 4);
        offset += static_cast<std::uint32_t>(p.bytes.size());
    }
    for (const auto& p : pngs) out += p.bytes;
    return out;
}

// "icns", the total length, then per image a four-letter type, its length with the header, and the PNG.
std::string icns(const std::vector<Png>& pngs) {
    std::string body;
    for (const auto& p : pngs) {
        const char* type = p.size == 32 ? "icp5" : p.size == 128 ? "ic07" : "ic08";
        body.append(type, 4);
        put_be32(body, static_cast<std::uint32_t>(p.bytes.size() + 8));
        body += p.bytes;
    }
    std::string out = "icns";
    put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

// Cairo keeps premultiplied native-endian ARGB; the window icon is straight RGBA.
std::optional<std::string> rgba(const char* png_path, int size) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png_path);
    std::optional<std::string> out;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(surface) == size &&
        cairo_image_surface_get_height(surface) == size) {
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        std::string pixels;
        pixels.reserve(static_cast<std::size_t>(size) * size * 4);
        for (int y = 0; y < size; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < size; ++x) {
                std::uint32_t p = row[x];
                unsigned a = p >> 24;
                auto straight = [a](unsigned c) { return a == 0 ? 0u : (c * 255 + a / 2) / a; };
                pixels += static_cast<char>(straight((p >> 16) & 0xff));
                pixels += static_cast<char>(straight((p >> 8) & 0xff));
                pixels += static_cast<char>(straight(p & 0xff));
                pixels += static_cast<char>(a);
            }
        }
        out = std::move(pixels);
    }
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: velnor-pack-icons <folder> <32 px png> <128 px png> <256 px png>\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int sizes[] = {32, 128, 256};
    std::vector<Png> pngs;
    for (int i = 0; i < 3; ++i) {
        auto bytes = read(argv[2 + i]);
        if (!bytes || bytes->size() < 8 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
            std::fprintf(stderr, "velnor-pack-icons: %s is no PNG file\n", argv[2 + i]);
            return 1;
        }
        pngs.push_back({sizes[i], std::move(*bytes)});
    }
    auto window = rgba(argv[2], 32);
    if (!window) {
        std::fprintf(stderr, "velnor-pack-icons: %s is no 32 x 32 image\n", argv[2]);
        return 1;
    }
    if (!write(folder + "/icon.ico", ico(pngs)) || !write(folder + "/icon.icns", icns(pngs)) ||
        !write(folder + "/32x32.rgba", *window)) {
        std::fprintf(stderr, "velnor-pack-icons: cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
