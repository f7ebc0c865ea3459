#pragma once
// The document reader's wire: messages between the core and a reader process over a socket. A message is
// one frame: its payload's length (4 bytes, little-endian), then the payload: a kind byte and text fields,
// each its length (4 bytes, little-endian) and its bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::pdf_worker::wire {

enum class Kind : std::uint8_t {
    // core to reader: [cpu seconds, path, page, scale]
    Read = 1,
    PageCount = 2,
    PageSize = 3,
    Render = 4,
    // reader to core
    Started = 9,        // []: the request was taken; its processor time counts from here
    Line = 10,          // [one diagnostic line, with its line feed]
    Answered = 11,      // [the value's text]
    Failed = 12,        // [the failure text]
    BeyondLimits = 13,  // []: the reader ran out of memory; it ends after this
};

struct Message {
    Kind kind{};
    std::vector<std::string> fields;
};

std::string encode(const Message& message);
// None when the payload is not a well-formed message.
std::optional<Message> decode(std::string_view payload);

// Writes the whole frame; false when the peer is gone. Never raises SIGPIPE.
bool send(int fd, const Message& message);

enum class Ended { Closed, Timeout, Malformed };

// Reads frames from one socket, keeping what arrived beyond the frame it answers.
class Reader {
public:
    Reader(int fd, std::size_t max_payload) : fd_(fd), max_payload_(max_payload) {}
    // The next message; waits until `deadline` (none: as long as it takes). What has arrived by the deadline is
    // read before it counts: a message waiting in the socket is answered even when the deadline passed before
    // this reader was called. A frame longer than the maximum is Malformed.
    std::expected<Message, Ended> next(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    int fd_;
    std::size_t max_payload_;
    std::string buffer_;
};

}  // namespace velnor::pdf_worker::wire
