/*
 * Parses text into the components of a Url, resolves it against an optional base and writes the
 * components back as text. Url::parse decodes UTF-8 to code points, trims them and hands them to
 * UrlParser, a state machine that run drives one code point at a time and that fills the Url as it
 * goes. Hosts branch off to host_parse, which picks IPv6, opaque, domain or IPv4 handling.
 * Components are stored already normalised and percent-encoded, so the getters mostly join
 * strings. parse_with_state_override enters the same machine at a chosen state to replace one
 * component, working on a copy.
 */
#include "config/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace velmora::config {

namespace {

// Stands for the position past the end. It lies above U+10FFFF, so no decoded input can equal it.
constexpr char32_t k_eof = 0xFFFFFFFF;

const std::string k_invalid_url = "Invalid URL";

Error url_error() {
    return make_error(k_invalid_url);
}

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(char32_t c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}
// Needs a hex digit; callers test with is_ascii_hex first, as other input gives a meaningless
// number. "F" is lowered to "f", and 'f' - 'a' + 10 is 15.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) {
        return static_cast<int>(c - '0');
    }
    return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// Percent-encode sets, as predicates over one byte of the UTF-8 form.
bool in_c0_control_set(unsigned char b) {
    return b < 0x20 || b > 0x7E;
}
bool in_fragment_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
// Adds the apostrophe, for special schemes only; the query state chooses between this set and the
// plain one.
bool in_special_query_set(unsigned char b) {
    return in_query_set(b) || b == '\'';
}
bool in_path_set(unsigned char b) {
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
// Covers ":", "@" and "/", which delimit the credentials. Escaping them keeps a user name or
// password from being read as another component when href is parsed again.
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

using EncodeSet = bool (*)(unsigned char);

// Each continuation byte carries six bits: U+20AC becomes E2 82 AC. Surrogates are not checked
// here; code_points_to_utf8 replaces them before it calls this.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The set is asked about each UTF-8 byte, not about the code point: U+00E9 is C3 A9, both above
// 0x7E, and comes out as "%C3%A9". Bytes outside the set are copied.
void percent_encode_into(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string bytes;
    append_utf8(bytes, c);
    for (unsigned char b : bytes) {
        if (set(b)) {
            out += '%';
            out += k_hex[b >> 4];
            out += k_hex[b & 0xF];
        } else {
            out += static_cast<char>(b);
        }
    }
}

// Returns raw bytes that need not be valid UTF-8, which is why host_parse decodes them again. A
// "%" without two hex digits after it is copied as it is.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Applied once percent-decoding is done, so a "%" still present was escaped itself: "%2541"
// decodes to "%41" and is refused.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// --- IPv4 ----------------------------------------------------------------------------------------

std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            break;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
    return parts;
}

// Values above 2^32 are clamped: every caller only needs to know that they are out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // The prefix picks the radix: "0x1F" is hexadecimal and "017" is octal 15. The size test
    // leaves a lone "0" to the decimal branch.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // "0x" with nothing after it counts as 0.
    if (input.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        int digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap lies above 2^32, the largest bound parse_ipv4 tests, so a capped value is still
        // refused there. It also keeps the next multiplication, by 16 at most, far from
        // overflowing 64 bits.
        value = std::min<std::uint64_t>(value, std::uint64_t{1} << 33);
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
            return is_ascii_digit(static_cast<unsigned char>(c));
        })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return url_error();
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) {
            return url_error();
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return url_error();
        }
    }
    // With n numbers the last one owns 5 - n bytes: a single number may reach 2^32 - 1, while the
    // fourth of four may reach 255.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
        return url_error();
    }
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift > 0) {
            out += '.';
        }
    }
    return out;
}

// --- IPv6 ----------------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Past the end this gives k_eof, so the look-ahead below needs no bounds checks.
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : k_eof; };

    // A colon at the start is valid only as half of "::".
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return url_error();
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != k_eof) {
        // Stands before the writes to address: eight pieces are filled, so more text would run
        // past the array.
        if (piece_index == 8) {
            return url_error();
        }
        // A second "::" is refused, since nobody could tell how many zeros each one stands for.
        if (at(pointer) == ':') {
            if (compress) {
                return url_error();
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) {
                return url_error();
            }
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so go back and read them again.
            pointer -= length;
            // The dotted form fills two pieces, so at most six may precede it.
            if (piece_index > 6) {
                return url_error();
            }
            int numbers_seen = 0;
            while (at(pointer) != k_eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return url_error();
                    }
                }
                if (!is_ascii_digit(at(pointer))) {
                    return url_error();
                }
                while (is_ascii_digit(at(pointer))) {
                    const unsigned number = at(pointer) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        // A digit after a zero means a leading zero, as in "01".
                        return url_error();
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return url_error();
                    }
                    ++pointer;
                }
                // Two decimal numbers share one piece: 192 and then 168 give 192 * 0x100 + 168 =
                // 0xC0A8. The index moves on after the second and the fourth number.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return url_error();
            }
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon must be followed by another piece or a second colon.
            if (at(pointer) == k_eof) {
                return url_error();
            }
        } else if (at(pointer) != k_eof) {
            return url_error();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first. For "::1", compress is 1 and
        // piece_index is 2, so one swap exchanges address[7] with address[1] and the 1 lands in
        // the last piece.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return url_error();
    }

    // The longest run of two or more zero pieces (the first on a tie) becomes "::".
    std::optional<std::size_t> best_start;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (best_start && *best_start == i) {
            // At index 0 both colons are written here. Later on, the piece before has already
            // written one: 1 followed by seven zeros gives "1:" and then ":", so "[1::]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(address[i]));
        out += buffer;
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// --- Domains -------------------------------------------------------------------------------------

// Code points that UTS-46 maps to a full stop, so they separate labels like "." does.
bool is_label_separator(char32_t c) {
    return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61;
}

// Code points that no label may hold once mapped. Only the clear cases are known here: without
// the UTS-46 tables, other disallowed code points pass through to Punycode.
bool is_disallowed_in_label(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0xFFFD || (c >= 0xD800 && c <= 0xDFFF) ||
           (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF) || c > 0x10FFFF;
}

// The few UTS-46 mappings that need no table: full-width ASCII, the space look-alikes (which
// then fail as forbidden code points) and the invisible code points that map to nothing.
std::optional<char32_t> map_code_point(char32_t c) {
    // The full-width forms lie 0xFEE0 above ASCII: U+FF21 becomes 0x41, "A", and is then lowered
    // to "a".
    if (c >= 0xFF01 && c <= 0xFF5E) {
        return ascii_lower(c - 0xFEE0);
    }
    if (c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A)) {
        return U' ';
    }
    if (c == 0x00AD || c == 0x200B || c == 0x2060 || c == 0xFEFF || (c >= 0xFE00 && c <= 0xFE0F)) {
        return std::nullopt;
    }
    return ascii_lower(c);
}

// Maps all code points first and splits afterwards, since mapping can create a separator. Each
// label is then written on its own: ASCII in lower case, anything else as Punycode behind "xn--".
// Empty labels are kept, so "a..b" and a trailing dot pass through, but an empty result fails.
Result<std::string> domain_to_ascii(std::u32string_view unmapped) {
    std::u32string domain;
    for (char32_t c : unmapped) {
        if (auto mapped = map_code_point(c)) {
            domain += *mapped;
        }
    }
    std::string out;
    std::u32string label;
    // Not the same as testing whether out is empty, because an empty first label leaves it empty
    // too: ".a" must keep its dot.
    bool first = true;
    const auto flush = [&]() -> Result<void> {
        if (!first) {
            out += '.';
        }
        first = false;
        const bool ascii =
            std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
        if (ascii) {
            std::string text;
            for (char32_t c : label) {
                text += static_cast<char>(ascii_lower(c));
            }
            // A label that claims to be Punycode has to decode to at least one non-ASCII code
            // point and to no disallowed one. The decoded form serves only this check; the encoded
            // text is what goes out.
            if (text.size() >= 4 && text.compare(0, 4, "xn--") == 0) {
                auto decoded = punycode_decode(std::string_view(text).substr(4));
                if (!decoded || decoded->empty() ||
                    std::all_of(decoded->begin(), decoded->end(),
                                [](char32_t c) { return c < 0x80; }) ||
                    std::any_of(decoded->begin(), decoded->end(), is_disallowed_in_label)) {
                    return url_error();
                }
            }
            out += text;
        } else {
            std::u32string mapped;
            for (char32_t c : label) {
                if (is_disallowed_in_label(c)) {
                    return url_error();
                }
                mapped += c;
            }
            if (std::all_of(mapped.begin(), mapped.end(), [](char32_t c) { return c < 0x80; })) {
                for (char32_t c : mapped) {
                    out += static_cast<char>(c);
                }
            } else {
                VELMORA_TRY(auto encoded, punycode_encode(mapped));
                out += "xn--" + encoded;
            }
        }
        label.clear();
        return success();
    };
    for (char32_t c : domain) {
        if (is_label_separator(c)) {
            VELMORA_TRY(flush());
        } else {
            label += c;
        }
    }
    // The last label has no separator behind it that would flush it.
    VELMORA_TRY(flush());
    if (out.empty()) {
        return url_error();
    }
    return out;
}

// Hosts of non-special schemes stay as written: no decoding, no lower-casing, no IPv4 reading.
// Control and non-ASCII characters are escaped, and empty input gives an empty host.
Result<std::string> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) {
            return url_error();
        }
        percent_encode_into(out, c, in_c0_control_set);
    }
    return out;
}

Result<std::string> host_parse(std::u32string_view input, bool is_opaque) {
    // Tested before is_opaque, because an IPv6 address in brackets is read alike for special and
    // other schemes.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return url_error();
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) {
        return parse_opaque_host(input);
    }
    // Decoding comes before the checks, so an escaped delimiter is caught: "a%2Fb" turns into
    // "a/b" and fails the forbidden test below. Bytes that are not valid UTF-8 turn into U+FFFD,
    // which domain_to_ascii refuses.
    const std::string domain_bytes = percent_decode(code_points_to_utf8(input));
    const std::u32string domain = utf8_to_code_points(domain_bytes);
    VELMORA_TRY(auto ascii_domain, domain_to_ascii(domain));
    for (char c : ascii_domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return url_error();
        }
    }
    // Looks at the mapped text, so an address typed in full-width digits is read as IPv4 as well.
    if (ends_in_a_number(ascii_domain)) {
        return parse_ipv4(ascii_domain);
    }
    return ascii_domain;
}

// --- Paths ---------------------------------------------------------------------------------------

bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// The letter and colon must stand alone or be followed by a delimiter: "C:/x" starts with a drive,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view s) {
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(static_cast<unsigned char>(x)) ==
                      ascii_lower(static_cast<unsigned char>(y));
           });
}

// An escaped dot counts like a plain one, in upper or lower case, so "%2E" is resolved and does
// not stay in the path as a segment.
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_ascii_case(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
           equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

} // namespace

// --- Shared helpers ------------------------------------------------------------------------------

std::u32string utf8_to_code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out += b0;
            ++i;
            continue;
        }
        int length = 0;
        char32_t c = 0;
        char32_t min = 0;
        // C0 and C1 could only begin overlong forms, and F5 and above would exceed U+10FFFF. These
        // fall through to the replacement branch, together with stray continuation bytes.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            c = b0 & 0x1F;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            c = b0 & 0x0F;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            c = b0 & 0x07;
            min = 0x10000;
        } else {
            out += 0xFFFD;
            ++i;
            continue;
        }
        int consumed = 1;
        bool valid = true;
        for (; consumed < length; ++consumed) {
            if (i + static_cast<std::size_t>(consumed) >= text.size()) {
                valid = false;
                break;
            }
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(consumed)]);
            // The byte that breaks the sequence is not used up, so it is read again as a start: C3
            // 41 gives U+FFFD and then "A".
            if ((b & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        // min catches overlong forms: E0 80 80 computes to 0, below the 0x800 that three bytes are
        // needed for.
        if (!valid || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out += 0xFFFD;
            i += static_cast<std::size_t>(std::max(consumed, 1));
            continue;
        }
        out += c;
        i += static_cast<std::size_t>(length);
    }
    return out;
}

// Surrogates and values above U+10FFFF have no UTF-8 form and are written as U+FFFD, so the result
// is valid UTF-8.
std::string code_points_to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        append_utf8(out, (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? 0xFFFD : c);
    }
    return out;
}

// Special schemes take "\" for "/" in the parser and have their hosts read as domains. The
// comparison is exact, which works because the scheme states lower each letter before it is
// stored.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
           scheme == "ws" || scheme == "wss";
}

// The parser drops a port equal to this one. "file" is special but has no default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

// --- Punycode (RFC 3492) -------------------------------------------------------------------------

namespace {

constexpr std::uint32_t k_base = 36;
constexpr std::uint32_t k_tmin = 1;
constexpr std::uint32_t k_tmax = 26;
constexpr std::uint32_t k_skew = 38;
constexpr std::uint32_t k_damp = 700;
constexpr std::uint32_t k_initial_bias = 72;
constexpr std::uint32_t k_initial_n = 128;
// The overflow checks below divide this limit before the multiplication they guard is carried out.
constexpr std::uint32_t k_max = 0x7FFFFFFF;

// Sets the bias after each code point so that the next number needs few digits; encoder and
// decoder must pass the same values or they drift apart. The first delta is divided by 700 because
// it includes the jump from 128. For 745 and 6 points: 745 / 700 is 1, 1 / 6 adds 0, the loop does
// not run, and 36 * 1 / (1 + 38) gives 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
    delta = first_time ? delta / k_damp : delta / 2;
    delta += delta / num_points;
    std::uint32_t k = 0;
    while (delta > ((k_base - k_tmin) * k_tmax) / 2) {
        delta /= k_base - k_tmin;
        k += k_base;
    }
    return k + (k_base - k_tmin + 1) * delta / (delta + k_skew);
}

// 0 to 25 are "a" to "z", 26 to 35 are "0" to "9": 27 gives '0' + 27 - 26, which is "1".
char encode_digit(std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

std::optional<std::uint32_t> decode_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0' + 26);
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint32_t>(c - 'a');
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<std::uint32_t>(c - 'A');
    }
    return std::nullopt;
}

} // namespace

// Writes the ASCII characters first, with a "-" behind them if there are any, then the others from
// the lowest code point up. Each is stored as delta, the number of (code point, position) steps
// since the previous one. For b, U+00FC, c, h, e, r the output starts with "bcher-" and delta is
// (252 - 128) * 6 + 1 = 745.
Result<std::string> punycode_encode(std::u32string_view label) {
    std::string out;
    for (char32_t c : label) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        }
    }
    const auto basic_count = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic_count;
    if (basic_count > 0) {
        out += '-';
    }
    std::uint32_t n = k_initial_n;
    std::uint32_t delta = 0;
    std::uint32_t bias = k_initial_bias;
    const auto total = static_cast<std::uint32_t>(label.size());
    while (handled < total) {
        std::uint32_t m = k_max;
        for (char32_t c : label) {
            if (c >= n && c < m) {
                m = c;
            }
        }
        if (m - n > (k_max - delta) / (handled + 1)) {
            return url_error();
        }
        // Raising n by one passes over every insert position, and there is one more of them than
        // characters handled so far.
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            // Each smaller code point before the one looked for moves its insert position by one.
            if (c < n) {
                if (++delta == 0) {
                    return url_error();
                }
            }
            if (c == n) {
                std::uint32_t q = delta;
                // Writes delta as a variable-length number, lowest digit first; a digit below the
                // threshold t ends it. For 745 and bias 72, t is 1 and the digit is 1 + 744 % 35 =
                // 10, "k". q becomes 21, which gives "v", and then 0, which is below t = 26 and
                // ends the number with "a".
                for (std::uint32_t k = k_base;; k += k_base) {
                    const std::uint32_t t =
                        k <= bias ? k_tmin : (k >= bias + k_tmax ? k_tmax : k - bias);
                    if (q < t) {
                        break;
                    }
                    out += encode_digit(t + (q - t) % (k_base - t));
                    q = (q - t) / (k_base - t);
                }
                out += encode_digit(q);
                bias = adapt(delta, handled + 1, handled == basic_count);
                delta = 0;
                ++handled;
            }
        }
        // All places of n are done, so the count moves past the last position and on to the next
        // code point value.
        ++delta;
        ++n;
    }
    return out;
}

// Reverses punycode_encode: the text before the last "-" is literal, and each number after it
// tells how far to advance. "bcher-kva" gives 10 + 21 * 35 + 0 = 745; with six positions, 745 / 6
// = 124 raises n from 128 to 252, and 745 % 6 = 1 inserts it at index 1.
Result<std::u32string> punycode_decode(std::string_view text) {
    std::u32string out;
    const std::size_t last_dash = text.rfind('-');
    std::size_t start = 0;
    if (last_dash != std::string_view::npos) {
        for (std::size_t i = 0; i < last_dash; ++i) {
            if (static_cast<unsigned char>(text[i]) >= 0x80) {
                return url_error();
            }
            out += static_cast<unsigned char>(text[i]);
        }
        start = last_dash + 1;
    }
    std::uint32_t n = k_initial_n;
    std::uint32_t i = 0;
    std::uint32_t bias = k_initial_bias;
    std::size_t pos = start;
    while (pos < text.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = k_base;; k += k_base) {
            // The text ended inside a number: the closing digit, one below t, has not come.
            if (pos >= text.size()) {
                return url_error();
            }
            const auto digit = decode_digit(text[pos++]);
            if (!digit || *digit > (k_max - i) / w) {
                return url_error();
            }
            i += *digit * w;
            const std::uint32_t t = k <= bias ? k_tmin : (k >= bias + k_tmax ? k_tmax : k - bias);
            if (*digit < t) {
                break;
            }
            // Tested before w is multiplied, so that w stays within k_max.
            if (w > k_max / (k_base - t)) {
                return url_error();
            }
            w *= k_base - t;
        }
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > k_max - n) {
            return url_error();
        }
        n += i / length;
        i %= length;
        // Surrogates and values past U+10FFFF are not characters a label can hold.
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) {
            return url_error();
        }
        out.insert(out.begin() + i, n);
        // The next number counts from the position after the inserted code point.
        ++i;
    }
    return out;
}

// --- The parser ----------------------------------------------------------------------------------

enum class MachineState {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    hostname,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Carries the position, state and buffer of a single run. The Url is written in place as parts are
// recognised, so after a failure it may be half filled and has to be dropped. base and url are
// referred to, not copied, and must outlive the parser. base may be null; the states that use it
// unchecked are entered only when it is set.
class UrlParser {
  public:
    UrlParser(std::u32string input, const Url* base, Url& url,
              std::optional<MachineState> state_override)
        : m_input(std::move(input)), m_base(base), m_url(url), m_override(state_override),
          m_state(state_override.value_or(MachineState::scheme_start)) {}

    Result<void> run();

  private:
    char32_t c() const { return m_pointer < m_input.size() ? m_input[m_pointer] : k_eof; }
    char32_t at(std::size_t i) const { return i < m_input.size() ? m_input[i] : k_eof; }
    std::u32string_view remaining() const {
        if (m_pointer + 1 >= m_input.size()) {
            return {};
        }
        return std::u32string_view(m_input).substr(m_pointer + 1);
    }
    bool url_is_special() const { return is_special_scheme(m_url.m_scheme); }
    bool includes_credentials() const {
        return !m_url.m_username.empty() || !m_url.m_password.empty();
    }
    void shorten_path() {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0])) {
            return;
        }
        if (!path.empty()) {
            path.pop_back();
        }
    }
    // Needs a base. The path and query are left to the calling state, which may keep or replace
    // them.
    void copy_authority_from_base() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }
    // One step of the machine; true means stop with success.
    Result<bool> step();

    std::u32string m_input;
    const Url* m_base;
    Url& m_url;
    // Set when a single component is being replaced. States then stop with true at the end of
    // their part instead of moving on, or leave the Url unchanged where the change is not allowed.
    std::optional<MachineState> m_override;
    MachineState m_state;
    // Text gathered for the current component. A state clears it before handing over, except that
    // file_host leaves a drive letter in it for the path state.
    std::u32string m_buffer;
    bool m_at_sign_seen = false;
    // Keeps the colons in "[::1]" from being taken for the start of a port.
    bool m_inside_brackets = false;
    // Set by the first ":" in the credentials; later colons belong to the password.
    bool m_password_token_seen = false;
    // Signed so that "decrease pointer by 1" at the start can go below zero before the increase.
    std::size_t m_pointer = 0;
    // m_pointer is unsigned, so this flag stands for the position before the first character. run
    // clears it and reads index 0 next, in place of the usual increment.
    bool m_pointer_before_start = false;
};

// The end of the input is a step of its own: k_eof is read when the pointer equals the size, and
// only then does the run finish. If that step moved the pointer back, the test below fails, the
// pointer is raised again and the new state gets to see k_eof too.
Result<void> UrlParser::run() {
    while (true) {
        VELMORA_TRY(auto stepped, step());
        if (stepped) {
            return success();
        }
        if (m_pointer_before_start) {
            m_pointer_before_start = false;
            m_pointer = 0;
            continue;
        }
        if (m_pointer >= m_input.size()) {
            return success();
        }
        ++m_pointer;
    }
}

Result<bool> UrlParser::step() {
    const char32_t ch = c();
    // Cancels the increment that run makes after the step, so the state just set reads ch again.
    const auto decrease = [this] {
        if (m_pointer == 0) {
            m_pointer_before_start = true;
        } else {
            --m_pointer;
        }
    };
    switch (m_state) {
    case MachineState::scheme_start:
        if (is_ascii_alpha(ch)) {
            m_buffer += ascii_lower(ch);
            m_state = MachineState::scheme;
        } else if (!m_override) {
            m_state = MachineState::no_scheme;
            decrease();
        } else {
            return url_error();
        }
        return false;

    case MachineState::scheme:
        if (is_ascii_alnum(ch) || ch == '+' || ch == '-' || ch == '.') {
            m_buffer += ascii_lower(ch);
        } else if (ch == ':') {
            const std::string buffer = code_points_to_utf8(m_buffer);
            if (m_override) {
                // The replacement is dropped without an error if it would switch between special
                // and other schemes, give "file" credentials or a port, or move a file address
                // with an empty host to another scheme.
                if (is_special_scheme(m_url.m_scheme) != is_special_scheme(buffer)) {
                    return true;
                }
                if ((includes_credentials() || m_url.m_port) && buffer == "file") {
                    return true;
                }
                if (m_url.m_scheme == "file" && m_url.m_host && m_url.m_host->empty()) {
                    return true;
                }
            }
            m_url.m_scheme = buffer;
            if (m_override) {
                // A stored port can be the default of the new scheme: 443 is kept under http and
                // goes away on the change to https.
                if (m_url.m_port && m_url.m_port == default_port(m_url.m_scheme)) {
                    m_url.m_port.reset();
                }
                return true;
            }
            m_buffer.clear();
            if (m_url.m_scheme == "file") {
                m_state = MachineState::file;
            } else if (url_is_special() && m_base && m_base->m_scheme == m_url.m_scheme) {
                // With a base of the same scheme, "https:page" is a relative address; two slashes
                // after the colon start a new authority.
                m_state = MachineState::special_relative_or_authority;
            } else if (url_is_special()) {
                m_state = MachineState::special_authority_slashes;
            } else if (!remaining().empty() && remaining()[0] == '/') {
                m_state = MachineState::path_or_authority;
                // Steps onto the "/" just seen, and run then moves past it, so the next state
                // reads the character behind it.
                ++m_pointer;
            } else {
                m_url.m_opaque_path = true;
                m_url.m_opaque_path_text.clear();
                m_state = MachineState::opaque_path;
            }
        } else if (!m_override) {
            // The text was no scheme after all, as in "page/a:b", where "/" comes before the
            // colon. Start again at index 0 as a relative address.
            m_buffer.clear();
            m_state = MachineState::no_scheme;
            m_pointer = 0;
            m_pointer_before_start = true;
        } else {
            return url_error();
        }
        return false;

    case MachineState::no_scheme:
        // An opaque base such as "mailto:a" has no path to resolve against, so a fragment is all
        // that can be applied to it.
        if (!m_base || (m_base->m_opaque_path && ch != '#')) {
            return url_error();
        }
        if (m_base->m_opaque_path && ch == '#') {
            m_url.m_scheme = m_base->m_scheme;
            m_url.m_opaque_path = true;
            m_url.m_opaque_path_text = m_base->m_opaque_path_text;
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            m_url.m_fragment = std::string();
            m_state = MachineState::fragment;
        } else if (m_base->m_scheme != "file") {
            m_state = MachineState::relative;
            decrease();
        } else {
            m_state = MachineState::file;
            decrease();
        }
        return false;

    case MachineState::special_relative_or_authority:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
            m_state = MachineState::special_authority_ignore_slashes;
            ++m_pointer;
        } else {
            m_state = MachineState::relative;
            decrease();
        }
        return false;

    case MachineState::path_or_authority:
        if (ch == '/') {
            m_state = MachineState::authority;
        } else {
            m_state = MachineState::path;
            decrease();
        }
        return false;

    case MachineState::relative:
        // Copied before anything else, because url_is_special below depends on it.
        m_url.m_scheme = m_base->m_scheme;
        if (ch == '/') {
            m_state = MachineState::relative_slash;
        } else if (url_is_special() && ch == '\\') {
            m_state = MachineState::relative_slash;
        } else {
            // Starts from the base and drops what the reference replaces: "?x" keeps the path,
            // "#x" keeps path and query, and an empty reference keeps both. Other text drops the
            // query and the last path segment.
            copy_authority_from_base();
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            if (ch == '?') {
                m_url.m_query = std::string();
                m_state = MachineState::query;
            } else if (ch == '#') {
                m_url.m_fragment = std::string();
                m_state = MachineState::fragment;
            } else if (ch != k_eof) {
                m_url.m_query.reset();
                // Against a base path of "/a/b", the reference "c" first removes "b" and then adds
                // itself, giving "/a/c".
                shorten_path();
                m_state = MachineState::path;
                decrease();
            }
        }
        return false;

    case MachineState::relative_slash:
        // Two slashes bring a new authority. After a single one the base's authority is kept and
        // the path starts at the root.
        if (url_is_special() && (ch == '/' || ch == '\\')) {
            m_state = MachineState::special_authority_ignore_slashes;
        } else if (ch == '/') {
            m_state = MachineState::authority;
        } else {
            copy_authority_from_base();
            m_state = MachineState::path;
            decrease();
        }
        return false;

    case MachineState::special_authority_slashes:
        if (ch == '/' && !remaining().empty() && remaining()[0] == '/') {
            m_state = MachineState::special_authority_ignore_slashes;
            ++m_pointer;
        } else {
            m_state = MachineState::special_authority_ignore_slashes;
            decrease();
        }
        return false;

    case MachineState::special_authority_ignore_slashes:
        if (ch != '/' && ch != '\\') {
            m_state = MachineState::authority;
            decrease();
        }
        return false;

    case MachineState::authority:
        if (ch == '@') {
            // A further "@" shows that the one before it belonged to the credentials, so it is put
            // back in escaped form: "a@b@host" gives the user name "a%40b".
            if (m_at_sign_seen) {
                m_buffer.insert(0, U"%40");
            }
            m_at_sign_seen = true;
            for (char32_t cp : m_buffer) {
                if (cp == ':' && !m_password_token_seen) {
                    m_password_token_seen = true;
                    continue;
                }
                percent_encode_into(m_password_token_seen ? m_url.m_password : m_url.m_username, cp,
                                    in_userinfo_set);
            }
            m_buffer.clear();
        } else if (ch == k_eof || ch == '/' || ch == '?' || ch == '#' ||
                   (url_is_special() && ch == '\\')) {
            if (m_at_sign_seen && m_buffer.empty()) {
                return url_error();
            }
            // The buffer holds the host, read here only in search of an "@". Go back by its length
            // plus one, since run adds one again: in "user:pw@host/" the slash is at 12, and 12 -
            // 5 + 1 is 8, the "h".
            const std::size_t back = m_buffer.size() + 1;
            if (back > m_pointer) {
                m_pointer = 0;
                m_pointer_before_start = true;
            } else {
                m_pointer -= back;
            }
            m_buffer.clear();
            m_state = MachineState::host;
        } else {
            m_buffer += ch;
        }
        return false;

    case MachineState::host:
    case MachineState::hostname:
        // A new host for a file address follows the rules of file_host, where "localhost" becomes
        // the empty host.
        if (m_override && m_url.m_scheme == "file") {
            decrease();
            m_state = MachineState::file_host;
        } else if (ch == ':' && !m_inside_brackets) {
            if (m_buffer.empty()) {
                return url_error();
            }
            if (m_override == MachineState::hostname) {
                return url_error();
            }
            VELMORA_TRY(auto host, host_parse(m_buffer, !url_is_special()));
            m_url.m_host = std::move(host);
            m_buffer.clear();
            m_state = MachineState::port;
        } else if (ch == k_eof || ch == '/' || ch == '?' || ch == '#' ||
                   (url_is_special() && ch == '\\')) {
            decrease();
            if (url_is_special() && m_buffer.empty()) {
                return url_error();
            }
            // Credentials or a port would be left without a host, so the old host stays and no
            // error is reported.
            if (m_override && m_buffer.empty() && (includes_credentials() || m_url.m_port)) {
                return true;
            }
            VELMORA_TRY(auto host, host_parse(m_buffer, !url_is_special()));
            m_url.m_host = std::move(host);
            m_buffer.clear();
            m_state = MachineState::path_start;
            if (m_override) {
                return true;
            }
        } else {
            if (ch == '[') {
                m_inside_brackets = true;
            } else if (ch == ']') {
                m_inside_brackets = false;
            }
            m_buffer += ch;
        }
        return false;

    case MachineState::port:
        if (is_ascii_digit(ch)) {
            m_buffer += ch;
        } else if (ch == k_eof || ch == '/' || ch == '?' || ch == '#' ||
                   (url_is_special() && ch == '\\') || m_override) {
            // With an override any other character ends the number, so "8080abc" sets 8080.
            // Without a single digit there is nothing to set, and the call fails further down.
            if (!m_buffer.empty()) {
                std::uint32_t port = 0;
                for (char32_t digit : m_buffer) {
                    port = port * 10 + (digit - '0');
                    // Tested after each digit, so a long run of digits cannot overflow the 32-bit
                    // value.
                    if (port > 65535) {
                        return url_error();
                    }
                }
                if (default_port(m_url.m_scheme) == port) {
                    m_url.m_port.reset();
                } else {
                    m_url.m_port = static_cast<std::uint16_t>(port);
                }
                m_buffer.clear();
                if (m_override) {
                    return true;
                }
            }
            if (m_override) {
                return url_error();
            }
            m_state = MachineState::path_start;
            decrease();
        } else {
            return url_error();
        }
        return false;

    case MachineState::file:
        m_url.m_scheme = "file";
        // A file address has a host from the start, empty until one is found, so that href writes
        // the "//".
        m_url.m_host = std::string();
        if (ch == '/' || ch == '\\') {
            m_state = MachineState::file_slash;
        } else if (m_base && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            m_url.m_path = m_base->m_path;
            m_url.m_query = m_base->m_query;
            if (ch == '?') {
                m_url.m_query = std::string();
                m_state = MachineState::query;
            } else if (ch == '#') {
                m_url.m_fragment = std::string();
                m_state = MachineState::fragment;
            } else if (ch != k_eof) {
                m_url.m_query.reset();
                // A reference that begins with a drive letter is absolute and replaces the whole
                // base path, not just its last segment.
                if (!starts_with_windows_drive_letter(
                        std::u32string_view(m_input).substr(m_pointer))) {
                    shorten_path();
                } else {
                    m_url.m_path.clear();
                }
                m_state = MachineState::path;
                decrease();
            }
        } else {
            m_state = MachineState::path;
            decrease();
        }
        return false;

    case MachineState::file_slash:
        if (ch == '/' || ch == '\\') {
            m_state = MachineState::file_host;
        } else {
            if (m_base && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                if (!starts_with_windows_drive_letter(
                        std::u32string_view(m_input).substr(m_pointer)) &&
                    !m_base->m_path.empty() &&
                    is_normalized_windows_drive_letter(m_base->m_path[0])) {
                    m_url.m_path.push_back(m_base->m_path[0]);
                }
            }
            m_state = MachineState::path;
            decrease();
        }
        return false;

    case MachineState::file_host:
        if (ch == k_eof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
            decrease();
            if (!m_override && is_windows_drive_letter(m_buffer)) {
                m_state = MachineState::path;
            } else if (m_buffer.empty()) {
                m_url.m_host = std::string();
                if (m_override) {
                    return true;
                }
                m_state = MachineState::path_start;
            } else {
                VELMORA_TRY(auto host, host_parse(m_buffer, !url_is_special()));
                // "localhost" and no host mean the same in a file address, so both are stored as
                // the empty host.
                if (host == "localhost") {
                    host.clear();
                }
                m_url.m_host = std::move(host);
                if (m_override) {
                    return true;
                }
                m_buffer.clear();
                m_state = MachineState::path_start;
            }
        } else {
            m_buffer += ch;
        }
        return false;

    case MachineState::path_start:
        if (url_is_special()) {
            m_state = MachineState::path;
            if (ch != '/' && ch != '\\') {
                decrease();
            }
        } else if (!m_override && ch == '?') {
            m_url.m_query = std::string();
            m_state = MachineState::query;
        } else if (!m_override && ch == '#') {
            m_url.m_fragment = std::string();
            m_state = MachineState::fragment;
        } else if (ch != k_eof) {
            m_state = MachineState::path;
            if (ch != '/') {
                decrease();
            }
        } else if (m_override && !m_url.m_host) {
            m_url.m_path.emplace_back();
        }
        return false;

    case MachineState::path: {
        // With an override, "?" and "#" do not end the path; they are data and are escaped by
        // in_path_set.
        const bool slash = ch == '/' || (url_is_special() && ch == '\\');
        if (ch == k_eof || slash || (!m_override && (ch == '?' || ch == '#'))) {
            const std::string buffer = code_points_to_utf8(m_buffer);
            // A segment is complete. ".." removes the one before it and, if no slash follows,
            // leaves an empty segment in its place: "/a/b/.." becomes "/a/", not "/a".
            if (is_double_dot_segment(buffer)) {
                shorten_path();
                if (!slash) {
                    m_url.m_path.emplace_back();
                }
            } else if (is_single_dot_segment(buffer) && !slash) {
                m_url.m_path.emplace_back();
            } else if (!is_single_dot_segment(buffer)) {
                std::string segment;
                for (char32_t cp : m_buffer) {
                    segment += static_cast<char>(cp); // The buffer holds encoded ASCII only.
                }
                // Only the first segment of a file path can be a drive, and "C|" is stored as
                // "C:".
                if (m_url.m_scheme == "file" && m_url.m_path.empty() &&
                    is_windows_drive_letter(m_buffer)) {
                    segment[1] = ':';
                }
                m_url.m_path.push_back(std::move(segment));
            }
            m_buffer.clear();
            if (ch == '?') {
                m_url.m_query = std::string();
                m_state = MachineState::query;
            }
            if (ch == '#') {
                m_url.m_fragment = std::string();
                m_state = MachineState::fragment;
            }
        } else {
            // Escaped before it enters the buffer, which keeps the buffer ASCII for the cast
            // above.
            std::string encoded;
            percent_encode_into(encoded, ch, in_path_set);
            for (char b : encoded) {
                m_buffer += static_cast<unsigned char>(b);
            }
        }
        return false;
    }

    case MachineState::opaque_path:
        if (ch == '?') {
            m_url.m_query = std::string();
            m_state = MachineState::query;
        } else if (ch == '#') {
            m_url.m_fragment = std::string();
            m_state = MachineState::fragment;
        } else if (ch == ' ') {
            // A space right before "?" or "#" is escaped. Left raw, it would stand at the end of
            // the address once query and fragment are removed, and Url::parse would trim it away.
            const char32_t next = at(m_pointer + 1);
            if (next == '?' || next == '#') {
                m_url.m_opaque_path_text += "%20";
            } else {
                m_url.m_opaque_path_text += ' ';
            }
        } else if (ch != k_eof) {
            percent_encode_into(m_url.m_opaque_path_text, ch, in_c0_control_set);
        }
        return false;

    case MachineState::query:
        if ((!m_override && ch == '#') || ch == k_eof) {
            if (!m_url.m_query) {
                m_url.m_query = std::string();
            }
            // The text is escaped in one go at the end of the query, with the set that fits the
            // scheme: "'" becomes "%27" under https and stays as it is under other, non-special
            // schemes.
            const EncodeSet set = url_is_special() ? in_special_query_set : in_query_set;
            for (char32_t cp : m_buffer) {
                percent_encode_into(*m_url.m_query, cp, set);
            }
            m_buffer.clear();
            if (ch == '#') {
                m_url.m_fragment = std::string();
                m_state = MachineState::fragment;
            }
        } else if (ch != k_eof) {
            m_buffer += ch;
        }
        return false;

    case MachineState::fragment:
        if (ch != k_eof) {
            // The other states set an empty fragment before they come here; with an override there
            // may be none yet.
            if (!m_url.m_fragment) {
                m_url.m_fragment = std::string();
            }
            percent_encode_into(*m_url.m_fragment, ch, in_fragment_set);
        }
        return false;
    }
    return false;
}

namespace {

bool is_c0_or_space(char32_t c) {
    return c <= 0x20;
}

std::u32string strip_tab_and_newline(std::u32string input) {
    std::erase_if(input, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
    return input;
}

MachineState to_state(UrlParseState state) {
    switch (state) {
    case UrlParseState::scheme_start:
        return MachineState::scheme_start;
    case UrlParseState::hostname:
        return MachineState::hostname;
    case UrlParseState::port:
        return MachineState::port;
    case UrlParseState::path_start:
        return MachineState::path_start;
    case UrlParseState::opaque_path:
        return MachineState::opaque_path;
    case UrlParseState::query:
        return MachineState::query;
    case UrlParseState::fragment:
        return MachineState::fragment;
    }
    // Reached only by a value outside the enumeration.
    return MachineState::scheme_start;
}

} // namespace

Result<Url> Url::parse(std::string_view input, const Url* base) {
    std::u32string code_points = utf8_to_code_points(input);
    std::size_t start = 0;
    std::size_t end = code_points.size();
    // Only the ends are trimmed. Spaces inside the text remain and are escaped or refused by the
    // state that meets them, while tabs and line breaks are removed everywhere.
    while (start < end && is_c0_or_space(code_points[start])) {
        ++start;
    }
    while (end > start && is_c0_or_space(code_points[end - 1])) {
        --end;
    }
    code_points = strip_tab_and_newline(code_points.substr(start, end - start));
    Url url;
    UrlParser parser(std::move(code_points), base, url, std::nullopt);
    VELMORA_TRY(parser.run());
    return url;
}

// Works on a copy, so a failed parse leaves this Url as it was. The path, query and fragment
// states append to what is stored, so the component to be replaced must be emptied beforehand. The
// input is not trimmed, and there is no base to resolve against.
Result<void> Url::parse_with_state_override(std::string_view input, UrlParseState state) {
    Url copy = *this;
    UrlParser parser(strip_tab_and_newline(utf8_to_code_points(input)), nullptr, copy,
                     to_state(state));
    VELMORA_TRY(parser.run());
    *this = std::move(copy);
    return success();
}

// Delimiters such as ":" and "@" are escaped, while "%" passes through, so "a%40b" is not encoded
// a second time. An empty value removes the user name.
void Url::set_username(std::string_view value) {
    m_username.clear();
    for (char32_t c : utf8_to_code_points(value)) {
        percent_encode_into(m_username, c, in_userinfo_set);
    }
}

void Url::set_password(std::string_view value) {
    m_password.clear();
    for (char32_t c : utf8_to_code_points(value)) {
        percent_encode_into(m_password, c, in_userinfo_set);
    }
}

// Leaves a path made of segments, with none in it, for a parse that starts at path_start to append
// to.
void Url::clear_path() {
    m_opaque_path = false;
    m_opaque_path_text.clear();
    m_path.clear();
}

// The counterpart of clear_path for opaque paths: the opaque_path state appends to this text.
void Url::set_opaque_path_empty() {
    m_opaque_path = true;
    m_opaque_path_text.clear();
    m_path.clear();
}

// Each segment brings its own leading slash: "a" and an empty one give "/a/", and no segments give
// an empty string.
std::string Url::pathname() const {
    if (m_opaque_path) {
        return m_opaque_path_text;
    }
    std::string out;
    for (const auto& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        // A password without a user name is still written, as ":pw@".
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ":" + m_password;
            }
            out += '@';
        }
        out += *m_host;
        if (m_port) {
            out += ":" + std::to_string(*m_port);
        }
    }
    // Without a host, a path whose first segment is empty would begin with "//" and be read back
    // as an authority. The segments "" and "b" are therefore written as "x:/.//b", and parsing
    // drops the dot again.
    if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    // A query that is present but empty keeps its "?", whereas search() returns nothing for it;
    // the fragment and hash() behave alike.
    if (m_query) {
        out += "?" + *m_query;
    }
    if (m_fragment) {
        out += "#" + *m_fragment;
    }
    return out;
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        auto inner = Url::parse(pathname());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp") {
        std::string out = m_scheme + "://" + m_host.value_or("");
        if (m_port) {
            out += ":" + std::to_string(*m_port);
        }
        return out;
    }
    // "file" and all non-special schemes have no host-based origin and share this text, so two
    // equal results do not mean the same source.
    return "null";
}

std::string Url::protocol() const {
    return m_scheme + ":";
}

// The port appears only if it is not the scheme's default, because the parser does not store a
// default one.
std::string Url::host() const {
    if (!m_host) {
        return {};
    }
    if (!m_port) {
        return *m_host;
    }
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const {
    return m_host.value_or("");
}

std::string Url::port() const {
    return m_port ? std::to_string(*m_port) : std::string();
}

std::string Url::search() const {
    return m_query && !m_query->empty() ? "?" + *m_query : std::string();
}

std::string Url::hash() const {
    return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string();
}

} // namespace velmora::config
