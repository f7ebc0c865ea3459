#pragma once
// ZIP packages without ZIP64: the entries of a small package held in memory, a writer that copies such entries
// and streams one more whose deflated data is written piece by piece, and a raw deflate stream whose pieces
// can be joined into one entry.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace velnor::util::zip {

// One entry of a package as its central directory describes it, with its stored (compressed) bytes.
struct Entry {
    std::string name;
    std::uint16_t method = 0, time = 0, date = 0, internal_attributes = 0;
    std::uint32_t crc = 0, compressed_size = 0, size = 0, external_attributes = 0;
    std::string_view data;  // into the package's bytes
};

// The entries of `package`, in its central directory's order; none when it is no package this reads (ZIP64,
// several disks, encryption).
std::optional<std::vector<Entry>> read_entries(std::string_view package);

// The inflated bytes of a deflated (or stored) entry; none when they do not inflate to its size and checksum.
std::optional<std::string> inflate_entry(const Entry& e);

// A raw deflate stream. Each piece ends on a byte boundary: one that is not last is flushed without ending the
// stream, so the deflated pieces of several streams joined in order are one deflate stream whose content is
// their contents joined.
class Deflater {
public:
    using Sink = std::function<bool(const unsigned char*, std::size_t)>;
    Deflater(int level, Sink sink);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    bool write(std::string_view bytes);
    bool finish(bool last);  // a closing piece: the stream's last (`last`) or one flushed to a byte boundary

    std::uint32_t crc() const { return crc_; }
    std::uint64_t size() const { return size_; }

private:
    bool run(const unsigned char* data, std::size_t size, int flush);
    z_stream z_{};
    bool ok_ = false;
    Sink sink_;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    std::vector<unsigned char> out_;
};

// Deflates pieces of a text on other threads, several at once, and hands their deflated bytes to the sink in
// order: each piece is deflated as a stream of its own flushed to a byte boundary, so together they are one
// unfinished deflate stream of the whole text (close it with a Deflater's last piece).
class ParallelDeflater {
public:
    ParallelDeflater(int level, std::size_t threads, Deflater::Sink sink);
    ~ParallelDeflater();  // waits for the pieces under way

    bool write(std::string piece);
    bool finish();  // waits for every piece and hands on the rest

    std::uint32_t crc() const { return crc_; }
    std::uint64_t size() const { return size_; }

private:
    struct Done {
        std::string deflated;
        std::uint32_t crc = 0;
        std::uint64_t size = 0;
        bool ok = false;
    };
    bool take_oldest();
    int level_;
    std::size_t threads_;
    Deflater::Sink sink_;
    std::deque<std::future<Done>> running_;
    bool ok_ = true;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
};

// Writes a package to a file descriptor through a buffer. Any failed write, or a size past what a package
// without ZIP64 holds, makes every later call fail; `error()` then tells the system's errno (0 for a size).
class Writer {
public:
    explicit Writer(int fd);

    bool copy(const Entry& e);
    // An entry whose data follows through `write_data`, its sizes and checksum in a descriptor after it.
    bool begin(const Entry& like);
    bool write_data(const unsigned char* data, std::size_t size);
    bool end(std::uint32_t crc, std::uint64_t compressed_size, std::uint64_t size);
    // The central directory; then the buffer is written out.
    bool finish();

    int error() const { return errno_; }

private:
    bool put(const void* data, std::size_t size);
    bool write_out(const char* data, std::size_t size);
    bool flush();
    bool fits(std::uint64_t n);
    void header(std::string& out, const Entry& e, std::uint16_t flags, bool central, std::uint32_t offset);

    int fd_;
    bool failed_ = false;
    int errno_ = 0;
    std::uint64_t offset_ = 0;
    std::string buffer_;
    struct Placed {
        Entry entry;
        std::uint16_t flags;
        std::uint32_t offset;
    };
    std::vector<Placed> placed_;
};

}  // namespace velnor::util::zip
