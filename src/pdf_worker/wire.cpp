/*
 * Frames messages for a socket between two processes and reads them back. encode writes a 4-byte
 * little-endian payload length, then the payload: a kind byte, then each field as a 4-byte
 * little-endian length and its bytes. decode parses a payload without that outer length. send
 * writes a whole frame. Reader::next keeps incoming bytes in buffer_, hands each complete payload
 * to decode, and keeps any later bytes for the next call.
 */
#include "pdf_worker/wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velnor::pdf_worker::wire {
namespace {

// Least significant byte first. get_u32 reads the same order and needs at least four bytes in
// `in`.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return v;
}

}  // namespace

std::string encode(const Message& message) {
    // Example: kind Answered with one field "42" gives size 1 + 4 + 2 = 7 and an 11-byte frame: 07
    // 00 00 00, the kind byte, 02 00 00 00, then the two characters.
    std::size_t size = 1;
    for (const auto& f : message.fields) size += 4 + f.size();
    std::string out;
    out.reserve(4 + size);
    put_u32(out, static_cast<std::uint32_t>(size));
    out += static_cast<char>(message.kind);
    for (const auto& f : message.fields) {
        put_u32(out, static_cast<std::uint32_t>(f.size()));
        out += f;
    }
    return out;
}

std::optional<Message> decode(std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    Message m;
    m.kind = static_cast<Kind>(static_cast<unsigned char>(payload[0]));
    payload.remove_prefix(1);
    // Fields run to the end of the payload. A cut-off length, or a length past the remaining
    // bytes, makes the whole payload invalid.
    while (!payload.empty()) {
        if (payload.size() < 4) return std::nullopt;
        const std::uint32_t n = get_u32(payload);
        payload.remove_prefix(4);
        if (n > payload.size()) return std::nullopt;
        m.fields.emplace_back(payload.substr(0, n));
        payload.remove_prefix(n);
    }
    return m;
}

bool send(int fd, const Message& message) {
    const std::string frame = encode(message);
    for (std::size_t done = 0; done < frame.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short write
        // resumes at `done`.
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<Message, Ended> Reader::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (buffer_.size() >= 4) {
            const std::uint32_t size = get_u32(buffer_);
            // The length is checked before waiting for the body, so an oversized or empty frame
            // fails at once instead of being buffered.
            if (size > max_payload_ || size == 0) return std::unexpected(Ended::Malformed);
            if (buffer_.size() >= 4 + static_cast<std::size_t>(size)) {
                auto message = decode(std::string_view(buffer_).substr(4, size));
                // The frame leaves buffer_ even when it fails to decode, so the bytes after it
                // still begin at a frame start.
                buffer_.erase(0, 4 + static_cast<std::size_t>(size));
                if (!message) return std::unexpected(Ended::Malformed);
                return std::move(*message);
            }
            buffer_.reserve(4 + static_cast<std::size_t>(size));
        }
        int timeout = -1;
        bool passed = false;  // past the deadline: one last look at what has arrived
        if (deadline) {
            using std::chrono::milliseconds;
            auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
            passed = left.count() <= 0;
            // One extra millisecond keeps poll from waking just before the deadline, and the cap
            // keeps the value within int. Once the deadline has passed, a zero timeout only checks
            // what has already arrived, and Timeout comes only when that check finds nothing.
            timeout = passed ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1'000'000));
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(Ended::Closed);
        if (ready == 0) {
            if (passed) return std::unexpected(Ended::Timeout);
            continue;
        }
        char chunk[1 << 16];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::unexpected(Ended::Closed);
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace velnor::pdf_worker::wire
