#include "database/record_text.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "util/text.hpp"

namespace velnor::database::detail {

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void lower_ascii(char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
}

}  // namespace

void lower_in_place(std::string& s) {
    if (!is_ascii(s)) {
        s = util::to_lower(s);
        return;
    }
    lower_ascii(s.data(), s.size());
}

void lower_text_into(std::string_view s, std::string& out) {
    out.assign(s);
    lower_in_place(out);
}

void append_lower_text(std::string_view s, std::string& out) {
    if (!is_ascii(s)) {
        out += util::to_lower(s);
        return;
    }
    const std::size_t at = out.size();
    out += s;
    lower_ascii(out.data() + at, s.size());
}

std::string lower_text(std::string_view s) {
    std::string out;
    lower_text_into(s, out);
    return out;
}

bool passes(std::string_view flag) {
    std::string up;
    if (is_ascii(flag)) {
        if (flag.size() > 4) return false;
        up.assign(flag);
        for (char& c : up)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    } else {
        up = util::to_upper(flag);
    }
    return up == "Y" || up == "PASS";
}

std::string all_trigrams_query(const std::vector<std::string>& trigrams) {
    std::string q;
    for (const auto& t : trigrams) {
        if (!q.empty()) q += " AND ";
        q += '"';
        for (char c : t) {
            if (c == '"') q += '"';
            q += c;
        }
        q += '"';
    }
    return q;
}

// Whether the joined, lower-cased fields contain the lower-cased needle.
bool search_matches(const std::array<std::string_view, 6>& fields, std::string_view needle, std::string& joined) {
    joined.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) joined += ' ';
        joined += fields[i];
    }
    lower_in_place(joined);
    return joined.find(needle) != std::string::npos;
}

// The search index's query that every match of the lower-cased needle passes: the trigrams of its runs of
// ASCII characters other than the space (a run cannot cross the space that joins two fields), each quoted,
// joined by AND. The index folds the ASCII letters and the Kelvin sign as lower-casing does; a trigram
// ending in "i" is left out, because the "i" of a lower-cased U+0130 is followed by U+0307 in the searched
// text but stands before the next letter in the index. None when no trigram is left: the rows are scanned.
std::optional<std::string> search_candidates(std::string_view needle) {
    std::vector<std::string> trigrams;
    std::size_t run = 0;
    for (std::size_t i = 0; i <= needle.size(); ++i) {
        const bool in_run = i < needle.size() && needle[i] != ' ' && needle[i] != '\0' &&
                            static_cast<unsigned char>(needle[i]) < 0x80;
        if (in_run) {
            ++run;
            if (run >= 3 && needle[i] != 'i') {
                std::string t(needle.substr(i - 2, 3));
                if (std::find(trigrams.begin(), trigrams.end(), t) == trigrams.end()) trigrams.push_back(std::move(t));
            }
        } else {
            run = 0;
        }
    }
    if (trigrams.empty()) return std::nullopt;
    return all_trigrams_query(trigrams);
}

namespace {

// Sort keys of the locale's collation: equal keys for texts that compare equal, byte order for the rest.
class Collation {
public:
    explicit Collation(const std::string& locale) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale loc = icu::Locale::getRoot();
        if (!locale.empty()) {
            UErrorCode tag = U_ZERO_ERROR;
            loc = icu::Locale::forLanguageTag(locale, tag);
            if (U_FAILURE(tag) || loc.isBogus()) loc = icu::Locale::getRoot();
        }
        collator_.reset(icu::Collator::createInstance(loc, status));
        if (U_FAILURE(status)) {
            status = U_ZERO_ERROR;
            collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
    }

    std::string key(std::string_view text) const {
        const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        std::string out(64, '\0');
        int32_t n = collator_->getSortKey(u, reinterpret_cast<uint8_t*>(out.data()), static_cast<int32_t>(out.size()));
        if (n > static_cast<int32_t>(out.size())) {
            out.resize(static_cast<std::size_t>(n));
            n = collator_->getSortKey(u, reinterpret_cast<uint8_t*>(out.data()), n);
        }
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

std::vector<std::uint32_t> collation_ranks(const std::vector<std::string>& texts, const std::string& locale) {
    const Collation collation(locale);
    std::vector<std::string> keys;
    keys.reserve(texts.size());
    for (const auto& t : texts) keys.push_back(collation.key(t));
    std::vector<std::uint32_t> order(texts.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::uint32_t> rank(texts.size());
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && keys[order[i]] != keys[order[i - 1]]) ++r;
        rank[order[i]] = r;
    }
    return rank;
}

}  // namespace velnor::database::detail
