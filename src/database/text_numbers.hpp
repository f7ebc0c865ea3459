#pragma once
// Numbering of distinct texts for the scans over every record: a table of open addressing keyed by a
// precomputed 64-bit hash, each hit confirmed by comparing the texts, so equal hashes never merge two texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velnor::database::detail {

// A 64-bit hash of the bytes, well mixed in every bit.
std::uint64_t text_hash(std::string_view text);

// Texts kept side by side in blocks that never move, so views of them stay valid.
class TextArena {
public:
    std::string_view keep(std::string_view text);
    // Keeps the texts of `other` too; views of them stay valid.
    void take(TextArena&& other);

private:
    std::vector<std::string> blocks_;
};

// Numbers each distinct text 0, 1, ... in order of first sight; a text is copied only the first time. A text of
// up to 16 bytes is compared in its slot, as its length and two words that hold every byte of it.
class TextNumbers {
public:
    static constexpr std::uint32_t NONE = UINT32_MAX;

    // The number of `text` (whose hash is `hash`), and whether it was new.
    std::pair<std::uint32_t, bool> add(std::string_view text, std::uint64_t hash);
    std::pair<std::uint32_t, bool> add(std::string_view text) { return add(text, text_hash(text)); }
    // The number of `text`, or NONE.
    std::uint32_t find(std::string_view text, std::uint64_t hash) const;
    std::uint32_t find(std::string_view text) const { return find(text, text_hash(text)); }

    // A hint that `hash` is looked up soon.
    void prefetch(std::uint64_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }

    std::size_t size() const { return texts_.size(); }
    std::string_view text(std::uint32_t n) const { return texts_[n]; }
    std::uint64_t hash(std::uint32_t n) const { return hashes_[n]; }
    // Room for `n` texts without growing.
    void reserve(std::size_t n);
    // Takes over the texts of `other` (with its hashes; none copied), answering for each number of `other`
    // the number here of the same text.
    std::vector<std::uint32_t> take(TextNumbers&& other);

    // A text as a slot holds it: its first and last bytes, its length and the hash's high bits.
    struct Slot {
        std::uint64_t first = 0, last = 0;
        std::uint32_t tag = 0;     // the hash's high 24 bits, then the length (17 for any longer than 16)
        std::uint32_t number = 0;  // the number + 1; 0 when the slot is empty
    };

private:
    std::size_t slot_of(std::string_view text, const Slot& key, std::uint64_t hash) const;
    void grow(std::size_t slots);
    void put(std::size_t at, std::string_view text, std::uint64_t hash, std::uint32_t n);

    std::vector<Slot> slots_;
    std::vector<std::string_view> texts_;
    std::vector<std::uint64_t> hashes_;
    TextArena arena_;
};

// Values kept by text: at(text) is the value of that text, made by `make(text)` the first time.
template <class T>
class ByText {
public:
    template <class Make>
    T& at(std::string_view text, Make&& make) {
        const auto [n, fresh] = numbers_.add(text);
        if (fresh) values_.push_back(make(text));
        return values_[n];
    }
    T& at(std::string_view text) {
        return at(text, [](std::string_view) { return T{}; });
    }
    std::size_t size() const { return values_.size(); }
    std::string_view text(std::uint32_t n) const { return numbers_.text(n); }
    T& value(std::uint32_t n) { return values_[n]; }
    const T& value(std::uint32_t n) const { return values_[n]; }

private:
    TextNumbers numbers_;
    std::vector<T> values_;
};

}  // namespace velnor::database::detail
