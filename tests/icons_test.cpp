// The application icon as the build makes it: the packaging icons that the configuration lists, at their
// sizes, the .ico and .icns holding the PNGs, and the window's 32 x 32 RGBA icon, embedded and in the context.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/context.hpp"
#include "util/resources.hpp"

using namespace velnor;

namespace {

// Generated icon files are read from the build's binary directory, where the build writes them.
const std::string ICONS = std::string(VELNOR_BINARY_DIR) + "/icons/";

// Reads the whole file as bytes. A missing file reads as empty, and each test's first assertion
// catches that before any offset is read.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Big-endian, as PNG and icns store their integers. Bytes are taken as unsigned char so high bytes
// do not sign-extend: bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Little-endian over 2 or 4 bytes, as ICO stores them. Looping from the last byte down leaves the
// first byte least significant: bytes 03 00 give 3.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Compares against the 8-byte PNG signature at the given offset.
bool png_at(const std::string& s, std::size_t at) { return s.compare(at, 8, "\x89PNG\r\n\x1a\n") == 0; }

// A PNG's width and height from its IHDR chunk.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& s, std::size_t at = 0) {
    // After the 8-byte signature comes the IHDR chunk's 4-byte length and 4-byte type, so width
    // sits at offset 16 and height at 20.
    return {be32(s, at + 16), be32(s, at + 20)};
}

}  // namespace

TEST(Icons, ThePackagingIconsOfTheConfigurationAtTheirSizes) {
    const std::vector<std::pair<std::string, std::uint32_t>> pngs = {
        {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
    for (const auto& [name, size] : pngs) {
        std::string png = read(ICONS + name);
        ASSERT_TRUE(png_at(png, 0)) << name;
        EXPECT_EQ(png_size(png), std::make_pair(size, size)) << name;
    }
}

TEST(Icons, TheIcoHoldsThreePngEntries) {
    std::string ico = read(ICONS + "icon.ico");
    // A 6-byte header plus three 16-byte directory entries must be present before any of them is
    // read.
    ASSERT_GE(ico.size(), 6u + 3 * 16);
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);  // an icon, not a cursor
    ASSERT_EQ(le(ico, 4, 2), 3u);
    const std::uint32_t sizes[] = {32, 128, 256};
    for (int i = 0; i < 3; ++i) {
        std::size_t entry = 6 + 16 * i;
        std::uint32_t width = static_cast<unsigned char>(ico[entry]);
        // An entry's width is a single byte, so 0 stands for 256.
        EXPECT_EQ(width == 0 ? 256 : width, sizes[i]);
        // Each entry holds its image's byte length at offset 8 and the image's offset in the file
        // at offset 12.
        std::uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        ASSERT_LE(offset + length, ico.size());
        EXPECT_TRUE(png_at(ico, offset));
        EXPECT_EQ(png_size(ico, offset), std::make_pair(sizes[i], sizes[i]));
    }
}

TEST(Icons, TheIcnsHoldsThePngsUnderTheirTypes) {
    std::string icns = read(ICONS + "icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    // Bytes 4 to 7 hold the length of the whole file.
    EXPECT_EQ(be32(icns, 4), icns.size());
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    // Each element is a 4-byte type, then a 4-byte length that counts those 8 bytes, then its PNG;
    // the walk stops when fewer than 8 bytes remain.
    for (std::size_t at = 8; at + 8 <= icns.size();) {
        std::uint32_t length = be32(icns, at + 4);
        // A length below 8 would never advance past the element header, so it is refused first.
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + length, icns.size());
        ASSERT_TRUE(png_at(icns, at + 8));
        seen.emplace_back(icns.substr(at, 4), png_size(icns, at + 8).first);
        at += length;
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"icp5", 32}, {"ic07", 128}, {"ic08", 256}}));
}

TEST(Icons, TheWindowIconIsThe32PixelImageAsStraightRgba) {
    auto embedded = resources::find("icons/32x32.rgba");
    ASSERT_TRUE(embedded.has_value());
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(embedded->size(), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(embedded->data()), embedded->size()), read(ICONS + "32x32.rgba"));
    // Rows of 32 pixels, 4 bytes each, with alpha as the fourth byte.
    auto pixel = [&](int x, int y) { return embedded->data() + (y * 32 + x) * 4; };
    EXPECT_EQ(pixel(0, 0)[3], 0) << "the tile's rounded corner is transparent";
    const unsigned char* tile = pixel(16, 30);  // below the mask, on the blue tile
    EXPECT_EQ(tile[3], 255);
    EXPECT_GT(tile[2], tile[0]) << "the tile is blue";

    auto ctx = framework::generate_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->default_window_icon.width, 32);
    EXPECT_EQ(ctx->default_window_icon.height, 32);
    // The same address: the context's icon points at the embedded bytes themselves.
    EXPECT_EQ(ctx->default_window_icon.rgba.data(), embedded->data());
    EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
}
