#include "config/label_pattern.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace velmora::config {
namespace {

// A label is compared character by character, not byte by byte, so "?" takes one whole
// character of a non-ASCII label. A byte that does not start a valid UTF-8 sequence stands
// for itself, above the Unicode range, so it only ever matches the same byte.
std::vector<char32_t> characters(const std::string& text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            length = 1;
            value = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            value = lead & 0x07;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            value = (value << 6) | (next & 0x3F);
        }
        // Overlong forms and surrogates are not characters either.
        if (valid && ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
                      value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)))
            valid = false;
        if (!valid) {
            out.push_back(0x110000 + lead);
            ++i;
        } else {
            out.push_back(value);
            i += length;
        }
    }
    return out;
}

// Matches one bracket expression starting at pattern[at] (the "[") against c. Returns the
// position after the closing "]" and whether c is in the list; none when the bracket is not
// closed, in which case the "[" is an ordinary character.
struct BracketResult {
    std::size_t end;
    bool matched;
};
std::optional<BracketResult> match_bracket(const std::vector<char32_t>& pattern, std::size_t at,
                                           char32_t c) {
    std::size_t i = at + 1;
    bool negate = false;
    if (i < pattern.size() && (pattern[i] == U'!' || pattern[i] == U'^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    while (i < pattern.size()) {
        if (pattern[i] == U']' && !first)
            return BracketResult{i + 1, matched != negate};
        first = false;
        char32_t low = pattern[i];
        if (low == U'\\' && i + 1 < pattern.size())
            low = pattern[++i];
        ++i;
        char32_t high = low;
        if (i + 1 < pattern.size() && pattern[i] == U'-' && pattern[i + 1] != U']') {
            high = pattern[i + 1];
            i += 2;
            if (high == U'\\' && i < pattern.size())
                high = pattern[i++];
        }
        if (low <= c && c <= high)
            matched = true;
    }
    return std::nullopt;
}

} // namespace

bool label_matches(const std::string& pattern_text, const std::string& label_text) {
    const auto pattern = characters(pattern_text);
    const auto label = characters(label_text);
    std::size_t p = 0;
    std::size_t l = 0;
    // Where to resume after the last "*": one more label character swallowed by it.
    std::optional<std::size_t> star_pattern;
    std::size_t star_label = 0;
    while (l < label.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char32_t token = pattern[p];
            if (token == U'*') {
                star_pattern = ++p;
                star_label = l;
                continue;
            }
            if (token == U'?') {
                ++p;
                ++l;
                advanced = true;
            } else if (token == U'[') {
                if (const auto bracket = match_bracket(pattern, p, label[l])) {
                    if (bracket->matched) {
                        p = bracket->end;
                        ++l;
                        advanced = true;
                    }
                } else if (label[l] == U'[') {
                    ++p;
                    ++l;
                    advanced = true;
                }
            } else {
                char32_t literal = token;
                std::size_t next = p + 1;
                if (token == U'\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    next = p + 2;
                }
                if (literal == label[l]) {
                    p = next;
                    ++l;
                    advanced = true;
                }
            }
        }
        if (advanced)
            continue;
        if (!star_pattern)
            return false;
        p = *star_pattern;
        l = ++star_label;
    }
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

} // namespace velmora::config
