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

constexpr std::size_t BLOCK = 1 << 20;

}  // namespace

std::uint64_t text_hash(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t seed = K0 ^ (n * K3), a = 0, b = 0;
    if (n >= 8) {
        // 16 bytes a step; the last step's words end at the text's end (they may overlap the ones before).
        std::size_t i = 0;
        for (; i + 16 < n; i += 16) seed = fold(load8(p + i) ^ K1, load8(p + i + 8) ^ seed);
        a = load8(p + (n > 16 ? n - 16 : 0));
        b = load8(p + n - 8);
    } else if (n >= 4) {
        a = load4(p);
        b = load4(p + n - 4);
    } else if (n > 0) {
        a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
            (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) | static_cast<unsigned char>(p[n - 1]);
    }
    const std::uint64_t h = fold(a ^ K1, b ^ seed);
    return fold(h ^ K2, n ^ K1);
}

std::string_view TextArena::keep(std::string_view text) {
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

std::size_t TextNumbers::slot_of(std::string_view text, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t high = hash & 0xFFFFFFFF00000000ull;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t s = slots_[i];
        if (s == 0) return i;
        if ((s & 0xFFFFFFFF00000000ull) == high && texts_[(s & 0xFFFFFFFFu) - 1] == text) return i;
    }
}

void TextNumbers::grow(std::size_t slots) {
    slots_.assign(slots, 0);
    const std::size_t mask = slots - 1;
    for (std::size_t n = 0; n < texts_.size(); ++n) {
        std::size_t i = hashes_[n] & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = (hashes_[n] & 0xFFFFFFFF00000000ull) | (n + 1);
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
    if (2 * (texts_.size() + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
    const std::size_t i = slot_of(text, hash);
    if (slots_[i] != 0) return {static_cast<std::uint32_t>((slots_[i] & 0xFFFFFFFFu) - 1), false};
    const auto n = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(arena_.keep(text));
    hashes_.push_back(hash);
    slots_[i] = (hash & 0xFFFFFFFF00000000ull) | (std::uint64_t{n} + 1);
    return {n, true};
}

std::uint32_t TextNumbers::find(std::string_view text, std::uint64_t hash) const {
    if (slots_.empty()) return NONE;
    const std::size_t i = slot_of(text, hash);
    return slots_[i] == 0 ? NONE : static_cast<std::uint32_t>((slots_[i] & 0xFFFFFFFFu) - 1);
}

std::vector<std::uint32_t> TextNumbers::take(TextNumbers&& other) {
    std::vector<std::uint32_t> out(other.texts_.size());
    reserve(texts_.size() + other.texts_.size());
    for (std::size_t n = 0; n < other.texts_.size(); ++n) {
        const std::uint64_t hash = other.hashes_[n];
        const std::size_t i = slot_of(other.texts_[n], hash);
        if (slots_[i] != 0) {
            out[n] = static_cast<std::uint32_t>((slots_[i] & 0xFFFFFFFFu) - 1);
            continue;
        }
        const auto m = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(other.texts_[n]);  // the view stays valid: its block is taken below
        hashes_.push_back(hash);
        slots_[i] = (hash & 0xFFFFFFFF00000000ull) | (std::uint64_t{m} + 1);
        out[n] = m;
    }
    arena_.take(std::move(other.arena_));
    other = TextNumbers();
    return out;
}

}  // namespace velnor::database::detail
