#include "database/text_numbers.hpp"

#include <algorithm>
#include <cstring>

namespace velnor::database::detail {

namespace {

constexpr std::uint64_t MUL = 0x9E3779B97F4A7C15ull;

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

constexpr std::size_t BLOCK = 1 << 20;

}  // namespace

std::uint64_t text_hash(std::string_view text) {
    std::uint64_t h = text.size() * MUL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        h = (h ^ w) * MUL;
        h ^= h >> 29;
    }
    if (i < text.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, text.size() - i);
        h = (h ^ w) * MUL;
    }
    return mix(h);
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
