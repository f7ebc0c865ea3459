/*
 * Reads and writes ZIP packages without ZIP64 and produces raw deflate data for them. read_entries
 * finds the end record, walks the central directory and checks each local header, returning
 * entries whose data are views that inflate_entry expands and verifies. Deflater and
 * ParallelDeflater hand compressed bytes to a sink while tracking the CRC and size of their input.
 * Writer takes, for each entry, either copy or begin, write_data and end, and then finish writes
 * the central directory from what it recorded.
 */
#include "util/zip_package.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>

#include "util/safe_write.hpp"

namespace velnor::util::zip {
namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50, CENTRAL_SIGNATURE = 0x02014b50, END_SIGNATURE = 0x06054b50,
                        DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr std::size_t END_SIZE = 22, CENTRAL_SIZE = 46, LOCAL_SIZE = 30;
constexpr std::uint16_t VERSION_NEEDED = 20, FLAG_DESCRIPTOR = 0x0008, FLAG_ENCRYPTED = 0x0001;
// A 32-bit field holding this value signals ZIP64 values, which read_entries refuses, and Writer
// also fails past it.
constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t BUFFER = 1 << 20;

std::uint16_t u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
std::uint32_t u32(std::string_view s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

std::optional<std::vector<Entry>> read_entries(std::string_view p) {
    if (p.size() < END_SIZE) return std::nullopt;
    // The end record is searched from the back, so the last occurrence of its signature is taken.
    const std::size_t end = p.rfind(std::string_view("PK\x05\x06", 4));
    if (end == std::string_view::npos || p.size() - end < END_SIZE || u32(p, end) != END_SIGNATURE) return std::nullopt;
    if (u16(p, end + 4) != 0 || u16(p, end + 6) != 0) return std::nullopt;  // several disks
    const std::size_t count = u16(p, end + 10), dir_size = u32(p, end + 12), dir_at = u32(p, end + 16);
    if (dir_at > end || dir_size > end - dir_at) return std::nullopt;
    std::vector<Entry> out;
    std::size_t at = dir_at;
    for (std::size_t i = 0; i < count; ++i) {
        if (end - at < CENTRAL_SIZE || u32(p, at) != CENTRAL_SIGNATURE) return std::nullopt;
        Entry e;
        const std::uint16_t flags = u16(p, at + 8);
        e.method = u16(p, at + 10);
        e.time = u16(p, at + 12);
        e.date = u16(p, at + 14);
        e.crc = u32(p, at + 16);
        e.compressed_size = u32(p, at + 20);
        e.size = u32(p, at + 24);
        const std::size_t name_len = u16(p, at + 28), extra_len = u16(p, at + 30), comment_len = u16(p, at + 32);
        e.internal_attributes = u16(p, at + 36);
        e.external_attributes = u32(p, at + 38);
        const std::size_t local = u32(p, at + 42);
        if ((flags & FLAG_ENCRYPTED) != 0 || e.compressed_size == LIMIT || e.size == LIMIT || local == LIMIT) return std::nullopt;
        if (end - at - CENTRAL_SIZE < name_len + extra_len + comment_len) return std::nullopt;
        e.name = std::string(p.substr(at + CENTRAL_SIZE, name_len));
        at += CENTRAL_SIZE + name_len + extra_len + comment_len;
        if (local > dir_at || dir_at - local < LOCAL_SIZE || u32(p, local) != LOCAL_SIGNATURE) return std::nullopt;
        // Data start after the local header's own name and extra lengths, which may differ from
        // the central directory's.
        const std::size_t data_at = local + LOCAL_SIZE + u16(p, local + 26) + u16(p, local + 28);
        if (data_at > dir_at || dir_at - data_at < e.compressed_size) return std::nullopt;
        // These are views into p, so the entries are valid only while the package's bytes live.
        e.data = p.substr(data_at, e.compressed_size);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::string> inflate_entry(const Entry& e) {
    std::string out;
    if (e.method == 0) {
        out.assign(e.data);
    } else if (e.method == Z_DEFLATED) {
        // The data are inflated in one call into a buffer of the declared size, and -MAX_WBITS
        // selects raw deflate without a zlib header.
        out.resize(e.size);
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
        z.avail_in = static_cast<uInt>(e.data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&z, Z_FINISH);
        // The stream must end exactly as the buffer fills, so output longer or shorter than e.size
        // is refused.
        const bool whole = r == Z_STREAM_END && z.avail_out == 0;
        inflateEnd(&z);
        if (!whole) return std::nullopt;
    } else {
        return std::nullopt;
    }
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    if (out.size() != e.size || crc != e.crc) return std::nullopt;
    return out;
}

// If initialisation fails, ok_ stays false and every later write or finish fails.
Deflater::Deflater(int level, Sink sink) : sink_(std::move(sink)), out_(1 << 18) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

Deflater::~Deflater() {
    if (ok_) deflateEnd(&z_);
}

bool Deflater::run(const unsigned char* data, std::size_t size, int flush) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    // deflate is called again while it fills the whole output buffer, since more output may be
    // pending, and each filled part goes to the sink.
    do {
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        const int r = deflate(&z_, flush);
        if (r == Z_STREAM_ERROR) return ok_ = false;
        const std::size_t made = out_.size() - z_.avail_out;
        if (made > 0 && !sink_(out_.data(), made)) return ok_ = false;
    } while (z_.avail_out == 0);
    return true;
}

bool Deflater::write(std::string_view bytes) {
    if (!ok_) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    crc_ = static_cast<std::uint32_t>(crc32(crc_, data, static_cast<uInt>(bytes.size())));
    size_ += bytes.size();
    return run(data, bytes.size(), Z_NO_FLUSH);
}

// A sync flush ends on a byte boundary without a final block, so another stream's pieces can
// follow, while Z_FINISH writes the final block.
bool Deflater::finish(bool last) { return ok_ && run(nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH); }

// At least one thread is used, even when 0 is asked for.
ParallelDeflater::ParallelDeflater(int level, std::size_t threads, Deflater::Sink sink)
    : level_(level), threads_(std::max<std::size_t>(threads, 1)), sink_(std::move(sink)) {
    crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

ParallelDeflater::~ParallelDeflater() {
    for (auto& f : running_) f.wait();
}

// Waits for the oldest task, which keeps the order of write calls. Once ok_ is false the sink is
// skipped, but the CRC and size still grow.
bool ParallelDeflater::take_oldest() {
    Done done = running_.front().get();
    running_.pop_front();
    ok_ = ok_ && done.ok && sink_(reinterpret_cast<const unsigned char*>(done.deflated.data()), done.deflated.size());
    // crc32_combine gives the CRC of the text so far followed by this piece, using both CRCs and
    // the piece's length.
    crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, done.crc, static_cast<z_off_t>(done.size)));
    size_ += done.size;
    return ok_;
}

// Returns false once any piece has failed. With threads_ at 4, the sixth queued task makes write
// wait for the oldest, so five stay under way.
bool ParallelDeflater::write(std::string piece) {
    if (!ok_) return false;
    // The task owns its piece and level, so it needs nothing of this object while it runs.
    running_.push_back(std::async(std::launch::async, [level = level_, piece = std::move(piece)] {
        Done done;
        Deflater d(level, [&done](const unsigned char* data, std::size_t n) {
            done.deflated.append(reinterpret_cast<const char*>(data), n);
            return true;
        });
        done.ok = d.write(piece) && d.finish(false);
        done.crc = d.crc();
        done.size = d.size();
        return done;
    }));
    // One more piece than threads is kept waiting, so a thread never waits for the next.
    while (running_.size() > threads_ + 1)
        if (!take_oldest()) return false;
    return true;
}

bool ParallelDeflater::finish() {
    while (!running_.empty())
        if (!take_oldest()) return false;
    return ok_;
}

Writer::Writer(int fd) : fd_(fd) { buffer_.reserve(BUFFER); }

// The first failure records errno and latches failed_, which put and every public call check.
bool Writer::write_out(const char* data, std::size_t size) {
    if (write_all(fd_, std::string_view(data, size))) return true;
    errno_ = errno;
    failed_ = true;
    return false;
}

bool Writer::flush() {
    const bool ok = write_out(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

// An errno_ of 0 tells a caller that a size limit, not the system, stopped the package.
bool Writer::fits(std::uint64_t n) {
    if (n <= LIMIT) return true;
    failed_ = true;
    errno_ = 0;
    return false;
}

bool Writer::put(const void* data, std::size_t size) {
    // offset_ counts every byte placed, buffered or not, and fits keeps it within 32 bits, so the
    // casts of offsets to uint32 elsewhere never lose bits.
    if (failed_ || !fits(offset_ + size)) return false;
    offset_ += size;
    // A write that would overflow the buffer flushes it first, and one of a buffer's size or more
    // then goes out directly. For 200 KiB onto 900 KiB already buffered, the buffer is flushed and
    // the new data appended.
    if (buffer_.size() + size > BUFFER && !flush()) return false;
    if (size >= BUFFER) return write_out(static_cast<const char*>(data), size);
    buffer_.append(static_cast<const char*>(data), size);
    return true;
}

void Writer::header(std::string& out, const Entry& e, std::uint16_t flags, bool central, std::uint32_t offset) {
    put32(out, central ? CENTRAL_SIGNATURE : LOCAL_SIGNATURE);
    if (central) put16(out, 0);  // made by: MS-DOS attributes
    put16(out, VERSION_NEEDED);
    put16(out, flags);
    put16(out, e.method);
    put16(out, e.time);
    put16(out, e.date);
    // The local header of a described entry carries zeros for its CRC and sizes, and the
    // descriptor after its data and the central header give the real values.
    const bool later = !central && (flags & FLAG_DESCRIPTOR) != 0;
    put32(out, later ? 0 : e.crc);
    put32(out, later ? 0 : e.compressed_size);
    put32(out, later ? 0 : e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);  // extra field
    if (central) {
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, e.internal_attributes);
        put32(out, e.external_attributes);
        put32(out, offset);
    }
    out += e.name;
}

bool Writer::copy(const Entry& e) {
    if (failed_) return false;
    // The offset is taken before the header goes out, and the data view is dropped because only
    // the header fields are needed later.
    placed_.push_back({e, 0, static_cast<std::uint32_t>(offset_)});
    placed_.back().entry.data = {};
    std::string head;
    header(head, e, 0, false, 0);
    return put(head.data(), head.size()) && put(e.data.data(), e.data.size());
}

bool Writer::begin(const Entry& like) {
    if (failed_) return false;
    placed_.push_back({like, FLAG_DESCRIPTOR, static_cast<std::uint32_t>(offset_)});
    placed_.back().entry.data = {};
    std::string head;
    header(head, like, FLAG_DESCRIPTOR, false, 0);
    return put(head.data(), head.size());
}

bool Writer::write_data(const unsigned char* data, std::size_t size) { return put(data, size); }

bool Writer::end(std::uint32_t crc, std::uint64_t compressed_size, std::uint64_t size) {
    if (failed_ || !fits(compressed_size) || !fits(size)) return false;
    // This completes the most recently placed entry, so end must follow the begin it closes.
    Entry& e = placed_.back().entry;
    e.crc = crc;
    e.compressed_size = static_cast<std::uint32_t>(compressed_size);
    e.size = static_cast<std::uint32_t>(size);
    std::string d;
    put32(d, DESCRIPTOR_SIGNATURE);
    put32(d, e.crc);
    put32(d, e.compressed_size);
    put32(d, e.size);
    return put(d.data(), d.size());
}

bool Writer::finish() {
    if (failed_) return false;
    // The directory starts where the data ended, and the entry count is written as 16 bits.
    const std::uint64_t dir_at = offset_;
    std::string dir;
    for (const auto& p : placed_) header(dir, p.entry, p.flags, true, p.offset);
    if (!put(dir.data(), dir.size())) return false;
    std::string end;
    put32(end, END_SIGNATURE);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint16_t>(placed_.size()));
    put16(end, static_cast<std::uint16_t>(placed_.size()));
    put32(end, static_cast<std::uint32_t>(dir.size()));
    put32(end, static_cast<std::uint32_t>(dir_at));
    put16(end, 0);
    return put(end.data(), end.size()) && flush();
}

}  // namespace velnor::util::zip
