// Build step: packs every file below a folder into one table of Brotli streams keyed by "/<relative path>".
//   velnor-pack-assets <folder> <output>
// Layout: "VLNASSET", u32 count, then per file: u32 key length, key, u32 decoded size, u32 stored size, stream.
// All integers little-endian; entries sorted by key.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Writes the low 32 bits of v little-endian, lowest byte first: 0x01020304 becomes 04 03 02 01.
// Any higher bits are dropped.
static void put_u32(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velnor-pack-assets <folder> <output>\n");
        return 2;
    }
    fs::path root = argv[1];
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code form stops the walk at the first error instead of throwing; ec is examined
    // after the loop.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    // An unreadable folder and a folder without regular files both end with this message and
    // status 1.
    if (ec || files.empty()) {
        std::fprintf(stderr, "velnor-pack-assets: no files under %s\n", root.c_str());
        return 1;
    }
    // Sorting makes the output independent of the order in which the directory listing returns
    // entries.
    std::sort(files.begin(), files.end());

    std::string out = "VLNASSET";
    put_u32(out, files.size());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Reaching eof is the normal end of the read; any other failed state means the read
        // stopped early.
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "velnor-pack-assets: cannot read %s\n", file.c_str());
            return 1;
        }
        // generic_string uses forward slashes, so <folder>/css/app.css becomes the key
        // "/css/app.css" on any platform.
        std::string key = "/" + fs::relative(file, root).generic_string();
        // Sized to Brotli's worst-case bound plus slack. packed_size goes in as the capacity and
        // comes back as the size actually written.
        std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
        std::size_t packed_size = packed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                   reinterpret_cast<const std::uint8_t*>(data.data()), &packed_size, packed.data())) {
            std::fprintf(stderr, "velnor-pack-assets: cannot compress %s\n", file.c_str());
            return 1;
        }
        // Entry fields follow the header layout: key length, key, decoded size, stored size, then
        // the stream.
        put_u32(out, key.size());
        out += key;
        put_u32(out, data.size());
        put_u32(out, packed_size);
        out.append(reinterpret_cast<const char*>(packed.data()), packed_size);
    }
    fs::path output = argv[2];
    // The error here is ignored; a missing parent shows up as the write failure below.
    fs::create_directories(output.parent_path(), ec);
    // Writing to "<output>.tmp" and then renaming means the output path never holds a partly
    // written table; the rename replaces an existing output.
    fs::path temp = output;
    temp += ".tmp";
    {
        std::ofstream o(temp, std::ios::binary | std::ios::trunc);
        o.write(out.data(), static_cast<std::streamsize>(out.size()));
        if (!o) {
            std::fprintf(stderr, "velnor-pack-assets: cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    fs::rename(temp, output, ec);
    if (ec) {
        std::fprintf(stderr, "velnor-pack-assets: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
