/*
 * Parses, prints and orders semantic versions. SemVer::parse drives one Parser from left to right
 * over the text; the Parser keeps a single position, so its methods must be called in the order of
 * the grammar, and the first failure ends the parse with a message that names the part being read.
 * Ordering works downwards: the three numbers first, then compare_lists walks the identifiers,
 * which compare_identifier and compare_numeric rank pair by pair.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace velmora::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty text as well. The parser yields no empty identifiers, but a SemVer filled in
// by hand can hold one, and it then ranks as a number.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

std::string describe(char c) {
    // The casts give the same answer whether char is signed or not. Control characters and single
    // bytes of a UTF-8 sequence are named in words, so they do not end up raw in an error message.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        return "a non-printable or non-ASCII character";
    return std::string("'") + c + "'";
}

class Parser {
  public:
    explicit Parser(std::string_view text) : m_text(text) {}

    bool at_end() const { return m_pos >= m_text.size(); }
    // Reads without a bounds check, so at_end() must have returned false for the current position.
    char peek() const { return m_text[m_pos]; }
    void advance() { ++m_pos; }

    // Takes the longest run of digits and leaves the position on the first character after it,
    // where dot() or the next part goes on.
    Result<std::uint64_t> number(const char* what) {
        const size_t start = m_pos;
        while (!at_end() && is_digit(peek()))
            advance();
        const std::string_view digits = m_text.substr(start, m_pos - start);
        if (digits.empty()) {
            if (at_end())
                return make_error(std::string("unexpected end of input while parsing ") + what);
            return make_error("unexpected character " + describe(peek()) + " while parsing " +
                              what);
        }
        // A lone "0" is fine; "01" is refused.
        if (digits.size() > 1 && digits[0] == '0')
            return make_error(std::string("invalid leading zero in ") + what);
        std::uint64_t value = 0;
        for (char c : digits) {
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, because unsigned arithmetic would wrap silently. With
            // 1844674407370955161 read so far, a next digit of 5 gives a limit of
            // 1844674407370955161 and passes, while 6 gives 1844674407370955160 and is refused.
            if (value > (UINT64_MAX - digit) / 10)
                return make_error(std::string("value of ") + what +
                                  " exceeds 18446744073709551615");
            value = value * 10 + digit;
        }
        return value;
    }

    Result<void> dot(const char* after) {
        if (at_end())
            return make_error(std::string("unexpected end of input after ") + after);
        if (peek() != '.')
            return make_error("unexpected character " + describe(peek()) + " after " + after);
        advance();
        return success();
    }

    // Dot-separated identifiers up to the given terminator (or the end).
    Result<std::vector<std::string>> identifiers(const char* what, bool numeric_leading_zero_ok,
                                                 char terminator) {
        std::vector<std::string> parts;
        // Each turn reads one identifier, then either returns or steps over one dot. The
        // terminator stays unread, so the caller can test for it.
        while (true) {
            const size_t start = m_pos;
            while (!at_end() && is_identifier_char(peek()))
                advance();
            const std::string_view part = m_text.substr(start, m_pos - start);
            // "1.0.0-", "1.0.0-a..b" and "1.0.0-+x" report an empty segment; "1.0.0-$" names the
            // odd character instead.
            if (part.empty()) {
                if (!at_end() && peek() != '.' && peek() != terminator)
                    return make_error("unexpected character " + describe(peek()) + " in " + what);
                return make_error(std::string("empty identifier segment in ") + what);
            }
            // The rule concerns numbers only: "01" is refused, while "0" and "01a" pass.
            if (!numeric_leading_zero_ok && part.size() > 1 && part[0] == '0' && all_digits(part))
                return make_error(std::string("invalid leading zero in ") + what);
            parts.emplace_back(part);
            if (at_end() || peek() == terminator)
                return parts;
            if (peek() != '.')
                return make_error("unexpected character " + describe(peek()) + " in " + what);
            advance();
        }
    }

  private:
    std::string_view m_text;
    size_t m_pos = 0;
};

// Compares two all-digit identifiers by value without converting them, so identifiers of any
// length work.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    const auto trim = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        // A text of zeros trims to nothing, so "0" and "000" have the same value.
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const std::string_view ta = trim(a);
    const std::string_view tb = trim(b);
    // Without leading zeros the longer number is the larger one, so "10" beats "9". At equal
    // length, the order of the texts is the order of the values.
    if (ta.size() != tb.size())
        return ta.size() <=> tb.size();
    if (const int c = ta.compare(tb); c != 0)
        return c <=> 0;
    // Equal values: fewer leading zeros is lower, so distinct texts never compare equal.
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb)
        return compare_numeric(a, b);
    if (na != nb)
        return na ? std::strong_ordering::less : std::strong_ordering::greater;
    // Byte order, so upper-case letters come before lower-case ones: "Beta" is below "alpha".
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
    const size_t shared = std::min(a.size(), b.size());
    for (size_t i = 0; i < shared; ++i) {
        if (const auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    }
    // With the shared identifiers equal, the shorter list is lower: "alpha" comes before
    // "alpha.1".
    return a.size() <=> b.size();
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty())
        return make_error("empty string, expected a semver version");
    Parser parser(text);
    SemVer version;

    VELMORA_TRY(auto major, parser.number("major version number"));
    VELMORA_TRY(parser.dot("major version number"));
    VELMORA_TRY(auto minor, parser.number("minor version number"));
    VELMORA_TRY(parser.dot("minor version number"));
    VELMORA_TRY(auto patch, parser.number("patch version number"));
    version.major = major;
    version.minor = minor;
    version.patch = patch;

    // The hyphen must be tested before the plus sign. Once a plus sign is read, hyphens belong to
    // the build identifiers: "1.0.0+a-b" has no pre-release and the build "a-b".
    if (!parser.at_end() && parser.peek() == '-') {
        parser.advance();
        VELMORA_TRY(auto pre, parser.identifiers("pre-release identifier", false, '+'));
        version.pre_release = std::move(pre);
    }
    if (!parser.at_end() && parser.peek() == '+') {
        parser.advance();
        // Build metadata runs to the end of the text, so no real terminator is given, and leading
        // zeros such as "+001" are kept. A NUL inside the text ends the list early and is then
        // refused by the check below.
        VELMORA_TRY(auto build, parser.identifiers("build metadata", true, '\0'));
        version.build = std::move(build);
    }
    if (!parser.at_end())
        return make_error("unexpected character " + describe(parser.peek()) + " after the version");
    return version;
}

std::string SemVer::to_string() const {
    std::string text =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    const auto append = [&text](char lead, const std::vector<std::string>& parts) {
        for (size_t i = 0; i < parts.size(); ++i) {
            // The lead character goes before the first identifier only, and an empty list adds
            // nothing, not even the lead.
            text += i == 0 ? lead : '.';
            text += parts[i];
        }
    };
    append('-', pre_release);
    append('+', build);
    return text;
}

// The first difference decides, which gives 1.0.0-alpha < 1.0.0 < 1.0.0+1.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (const auto c = a.major <=> b.major; c != 0)
        return c;
    if (const auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (const auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release is greater than any of its pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto c = compare_lists(a.pre_release, b.pre_release); c != 0)
        return c;
    // Build metadata works the other way round: without it is lower.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_lists(a.build, b.build);
}

// "vv1.2.0" becomes "1.2.0", and "V1.2.0" stays as it is. The result is a view into the caller's
// text and is valid only as long as that text.
std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

} // namespace velmora::update
