/*
 * Gives each distinct text a dense number. text_hash mixes the bytes through folded 128-bit
 * products. TextArena copies texts into blocks whose capacity is reserved up front, so they never
 * move. TextNumbers keeps a power-of-two table with linear probing; each slot holds a compact key
 * and the text's number plus one. add grows the table so that at most half the slots are used,
 * which ensures every probe reaches an empty slot. take merges another table by adopting its arena
 * blocks, so its views stay valid.
 */
#include "database/text_numbers.hpp"

#include <algorithm>
#include <cstring>

namespace velnor::database::detail {

namespace {

constexpr std::uint64_t K0 = 0xA0761D6478BD642Full, K1 = 0xE7037ED1A0B428DBull, K2 = 0x8EBC6AF09C88C6E3ull,
                        K3 = 0x589965CC75374CC3ull;

// The two halves of the 128-bit product, folded.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t load4(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// One MiB per block; a longer text gets a block of its own size.
constexpr std::size_t BLOCK = 1 << 20;

}  // namespace

namespace {

// Two words that hold every byte of a text of up to 16 bytes (with its length, the text itself); of a longer
// one its first and last eight bytes.
std::pair<std::uint64_t, std::uint64_t> words_of(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    // Two 8-byte loads overlap when n < 16, and with n ≤ 16 they cover every byte; 4 to 7 bytes
    // work the same way with 4-byte loads. For 1 to 3 bytes, the first, middle and last bytes are
    // packed: n = 2 gives bytes 0, 1, 1. The length in the tag tells such repeats apart.
    if (n >= 8) return {load8(p), load8(p + n - 8)};
    if (n >= 4) return {load4(p), load4(p + n - 4)};
    if (n > 0)
        return {(std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
                    (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) | static_cast<unsigned char>(p[n - 1]),
                0};
    return {0, 0};
}

constexpr std::size_t INLINE = 16;

TextNumbers::Slot key_of(std::string_view text, std::uint64_t hash) {
    const auto [first, last] = words_of(text);
    // Lengths above 16 all record 17, so those texts need the full compare in slot_of.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), INLINE + 1));
    // The tag holds the hash's top 24 bits shifted up 8, and the length in the low byte.
    return {first, last, static_cast<std::uint32_t>(hash >> 40) << 8 | size, 0};
}

}  // namespace

std::uint64_t text_hash(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    // Folding the length into the seed keeps texts that differ only in length apart.
    std::uint64_t seed = K0 ^ (n * K3);
    // 16 bytes a step; the last step's words end at the text's end (they may overlap the ones before).
    for (std::size_t i = 0; i + 16 < n; i += 16) seed = fold(load8(p + i) ^ K1, load8(p + i + 8) ^ seed);
    // Texts of up to 16 bytes hash from the same words their slot keeps.
    const auto [a, b] = n > 16 ? std::pair(load8(p + n - 16), load8(p + n - 8)) : words_of(text);
    const std::uint64_t h = fold(a ^ K1, b ^ seed);
    return fold(h ^ K2, n ^ K1);
}

std::string_view TextArena::keep(std::string_view text) {
    // A new block is started when none exists or the last one lacks room. Because the block's
    // capacity is reserved first, append never reallocates, and earlier views stay valid.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
        blocks_.emplace_back();
        blocks_.back().reserve(std::max<std::size_t>(BLOCK, text.size()));
    }
    std::string& b = blocks_.back();
    const std::size_t at = b.size();
    b.append(text);
    return std::string_view(b).substr(at, text.size());
}

void TextArena::take(TextArena&& other) {
    // The blocks' bytes stay where they are; the last block here stays the one that is filled.
    blocks_.insert(blocks_.begin(), std::make_move_iterator(other.blocks_.begin()),
                   std::make_move_iterator(other.blocks_.end()));
    other.blocks_.clear();
}

std::size_t TextNumbers::slot_of(std::string_view text, const Slot& key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const bool inline_text = text.size() <= INLINE;
    // This requires a non-empty table whose size is a power of two. A text of up to 16 bytes
    // matches on its key alone; a longer one is confirmed by comparing the stored text.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.number == 0) return i;
        if (s.tag == key.tag && s.first == key.first && s.last == key.last &&
            (inline_text || texts_[s.number - 1] == text))
            return i;
    }
}

void TextNumbers::put(std::size_t at, std::string_view text, std::uint64_t hash, std::uint32_t n) {
    slots_[at] = key_of(text, hash);
    slots_[at].number = n + 1;
}

void TextNumbers::grow(std::size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slots_);
    const std::size_t mask = slots - 1;
    for (const Slot& s : old) {
        if (s.number == 0) continue;
        // Rehoming uses the stored hashes, so no text is rehashed or compared; the numbers stay
        // the same.
        std::size_t i = hashes_[s.number - 1] & mask;
        while (slots_[i].number != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void TextNumbers::reserve(std::size_t n) {
    std::size_t slots = 16;
    while (slots < 2 * n) slots *= 2;
    if (slots > slots_.size()) grow(slots);
    texts_.reserve(n);
    hashes_.reserve(n);
}

std::pair<std::uint32_t, bool> TextNumbers::add(std::string_view text, std::uint64_t hash) {
    // With 16 slots, 8 texts fit; adding the 9th doubles the table to 32.
    if (2 * (texts_.size() + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
    const Slot key = key_of(text, hash);
    const std::size_t i = slot_of(text, key, hash);
    if (slots_[i].number != 0) return {slots_[i].number - 1, false};
    const auto n = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(arena_.keep(text));
    hashes_.push_back(hash);
    slots_[i] = key;
    slots_[i].number = n + 1;
    return {n, true};
}

std::uint32_t TextNumbers::find(std::string_view text, std::uint64_t hash) const {
    // An empty table has no mask to probe with.
    if (slots_.empty()) return NONE;
    const std::size_t i = slot_of(text, key_of(text, hash), hash);
    return slots_[i].number == 0 ? NONE : slots_[i].number - 1;
}

std::vector<std::uint32_t> TextNumbers::take(TextNumbers&& other) {
    std::vector<std::uint32_t> out(other.texts_.size());
    // Reserving room for both sets up front means no growth happens inside the loop.
    reserve(texts_.size() + other.texts_.size());
    for (std::size_t n = 0; n < other.texts_.size(); ++n) {
        const std::string_view text = other.texts_[n];
        const std::uint64_t hash = other.hashes_[n];
        const std::size_t i = slot_of(text, key_of(text, hash), hash);
        if (slots_[i].number != 0) {
            out[n] = slots_[i].number - 1;
            continue;
        }
        const auto m = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(text);  // the view stays valid: its block is taken below
        hashes_.push_back(hash);
        put(i, text, hash, m);
        out[n] = m;
    }
    arena_.take(std::move(other.arena_));
    // Other is left empty after its arena has been moved here.
    other = TextNumbers();
    return out;
}

}  // namespace velnor::database::detail
