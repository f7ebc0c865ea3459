#pragma once
// The Database page's text rules, as the list of record_list.hpp applies them: the full lower-case mapping
// of the search, the pass flag, the search over the joined fields and its candidates in the search index,
// and the order of texts in a locale's collation.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velnor::database::detail {

// A map keyed by text that is looked up by string_view without making a string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The full lower-case mapping (the ASCII letters without a detour through it); `lower_text_into` writes it
// into `out`, whose room is kept between calls, `lower_in_place` over the text itself.
std::string lower_text(std::string_view s);
void lower_text_into(std::string_view s, std::string& out);
// The same appended to `out`.
void append_lower_text(std::string_view s, std::string& out);
void lower_in_place(std::string& s);

// A pass: the upper-cased flag (full mapping) is "Y" or "PASS".
bool passes(std::string_view flag);

// Whether the six fields joined by single spaces, lower-cased, contain `needle` (already lower-cased);
// `joined` is scratch space kept between calls.
bool search_matches(const std::array<std::string_view, 6>& fields, std::string_view needle, std::string& joined);

// The query of the search index (fts5 trigrams, case folded) that every row matching the lower-cased needle
// passes; none when the needle gives it nothing to narrow by.
std::optional<std::string> search_candidates(std::string_view needle);

// The search index's query that a row passes when it holds every one of `trigrams`: each quoted (a quote
// doubled), joined by AND.
std::string all_trigrams_query(const std::vector<std::string>& trigrams);

// rank[i]: the place of texts[i] in the collation of `locale` (BCP 47; empty or unknown: the root
// collation), equal for texts that collate equal.
std::vector<std::uint32_t> collation_ranks(const std::vector<std::string>& texts, const std::string& locale);

}  // namespace velnor::database::detail
