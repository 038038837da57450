/*
 * Compiles URL patterns into one matcher for each of the eight URL components and tests addresses,
 * or records of components, against them. A constructor string is tokenized leniently and split
 * into component strings, missing components are filled in from a base URL, and each component
 * string is then tokenized strictly and parsed into parts. From the parts come a regular
 * expression, the group names and a normalised pattern text. Fixed text in a pattern and the input
 * under test go through the same Url record, so both sides are compared in canonical form. The
 * protocol has to be compiled before the pathname, because it decides which pathname rules apply.
 */
#include "config/url_pattern.hpp"

#include "config/url.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <regex>
#include <set>
#include <vector>

namespace velmora::config {

namespace {

const std::string k_invalid_pattern = "Invalid URL pattern";

// Puts the shared prefix in front of the detail, so a caller sees the same opening words whichever
// stage refused the pattern.
Error pattern_error(const std::string& detail) {
    return make_error(k_invalid_pattern + ": " + detail);
}

// libstdc++ runs ECMAScript regular expressions by recursion, one frame chain per input
// character, so a long enough input overflows the stack. Components longer than this never reach
// a general regular expression: they do not match. The fixed and plain-wildcard shapes that
// the access policy uses are matched without one and have no limit.
constexpr std::size_t k_max_regex_input = 2048;

// Also tells automatic group names such as "0" from written ones: a written name cannot begin with
// a digit, so its first code point settles the question.
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Shifts the 26 ASCII capitals by 32 and returns other values unchanged, independent of the
// locale.
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Patterns are parsed as code points, so token positions and lengths count code points and not
// UTF-8 bytes.
std::u32string to_u32(std::string_view text) {
    return utf8_to_code_points(text);
}
std::string to_utf8(std::u32string_view text) {
    return code_points_to_utf8(text);
}

// Identifier characters for group names. ASCII follows the ECMAScript grammar exactly; other
// code points count as identifier characters unless they fall in a block of punctuation,
// symbols, emoji or private use, which stands in for the Unicode ID_Start/ID_Continue tables.
bool is_non_ascii_identifier(char32_t c) {
    // In the Latin-1 range the letters ª, µ and º are kept, while the multiplication and division
    // signs, which sit among the accented letters, are refused.
    if ((c >= 0x80 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA) || c == 0xD7 || c == 0xF7) {
        return false;
    }
    // Within general punctuation just the two joiners and three connector marks count. The block
    // is answered here in full, so the ranges below need not repeat it.
    if (c >= 0x2000 && c <= 0x206F) {
        return c == 0x200C || c == 0x200D || c == 0x203F || c == 0x2040 || c == 0x2054;
    }
    // The range from 0xD800 to 0xF8FF covers the surrogates and the private use area in one test.
    // Values above 0x10FFFF are not code points at all.
    if ((c >= 0x2190 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x3004) ||
        (c >= 0x3008 && c <= 0x3020) || (c >= 0xD800 && c <= 0xF8FF) ||
        (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c > 0x10FFFF) {
        return false;
    }
    return true;
}

// Decides where a ":name" ends, and is also used when pattern text is rebuilt, to see whether
// following text would be read into a name. The flag marks the first code point, which has
// stricter rules.
bool is_valid_name_code_point(char32_t c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_') {
        return true;
    }
    // ASCII is settled here: a digit may continue a name but not start it, and other punctuation
    // ends it. So ":id-x" is the name "id" followed by the text "-x", and ":80" holds no name.
    if (c < 0x80) {
        return !first && is_ascii_digit(c);
    }
    // The zero-width joiners may stand inside a name but not begin it.
    if (first && (c == 0x200C || c == 0x200D)) {
        return false;
    }
    return is_non_ascii_identifier(c);
}

// --- Tokenizer -----------------------------------------------------------------------------------

enum class TokenType {
    open,
    close,
    regexp,
    name,
    character,
    escaped_character,
    // Stands for '+' or '?'. The '*' has its own type because it can be a wildcard or a modifier,
    // and the parser decides that from its position.
    other_modifier,
    asterisk,
    // Empty token that closes the list. Both parsers depend on it: one requires it as the last
    // token, the other uses its index as the end of the last component.
    end,
    // Made under the lenient policy only; under the strict one the same text ends tokenizing with
    // an error.
    invalid_character,
};

// The index is where the token starts in the input, markers included, while the value leaves the
// markers out. For "/a/:id" the name token has index 3, at the colon, and the value "id".
struct Token {
    TokenType type;
    std::size_t index;
    std::u32string value;
};

// Strict suits a single component, where a stray ':' or '(' is an error. Lenient suits a whole
// constructor string, where a ':' may be URL syntax, and turns such characters into tokens of
// their own.
enum class TokenizePolicy { strict, lenient };

// Splits pattern text into tokens in one pass. m_index marks the start of the token being read and
// m_next_index is the read position, which may run ahead of it. An instance is good for one run,
// since run() moves the token list out.
class Tokenizer {
  public:
    Tokenizer(std::u32string_view input, TokenizePolicy policy)
        : m_input(input), m_policy(policy) {}

    Result<std::vector<Token>> run();

  private:
    // Reads without a bounds check, so the caller must have made sure that m_next_index is below
    // the input size.
    void get_next_code_point() { m_code_point = m_input[m_next_index++]; }
    void seek_and_get_next_code_point(std::size_t index) {
        m_next_index = index;
        get_next_code_point();
    }
    // Records a token that starts at m_index, then moves m_index to next_position. That move is
    // what advances the main loop, so next_position must lie beyond m_index for every token but
    // the end token.
    void add_token(TokenType type, std::size_t next_position, std::size_t value_position,
                   std::size_t value_length) {
        m_tokens.push_back(
            Token{type, m_index, std::u32string(m_input.substr(value_position, value_length))});
        m_index = next_position;
    }
    // Takes the value as the text from value_position up to next_position, which suits tokens that
    // have an opening marker but no closing one.
    void add_token_with_default_length(TokenType type, std::size_t next_position,
                                       std::size_t value_position) {
        add_token(type, next_position, value_position, next_position - value_position);
    }
    // Uses the whole text read so far as the value, marker included, as for '*' or a plain
    // character.
    void add_token_with_default_options(TokenType type) {
        add_token_with_default_length(type, m_next_index, m_index);
    }
    // Strict ends the run with the position in code points. Lenient records the text up to
    // next_position as invalid and goes on from there, so after a failed name or group just the
    // ':' or '(' is used up and the rest is tokenized again.
    Result<void> process_tokenizing_error(std::size_t next_position, std::size_t value_position) {
        if (m_policy == TokenizePolicy::strict) {
            return pattern_error("unexpected character at position " +
                                 std::to_string(value_position));
        }
        add_token_with_default_length(TokenType::invalid_character, next_position, value_position);
        return success();
    }

    // A view, so the text must outlive the run. The tokens copy their values and do not depend on
    // it afterwards.
    std::u32string_view m_input;
    TokenizePolicy m_policy;
    std::vector<Token> m_tokens;
    std::size_t m_index = 0;
    std::size_t m_next_index = 0;
    char32_t m_code_point = 0;
};

Result<std::vector<Token>> Tokenizer::run() {
    const std::size_t length = m_input.size();
    // A pass either adds a token, which moves m_index forward, or returns an error, so the loop
    // ends.
    while (m_index < length) {
        seek_and_get_next_code_point(m_index);
        if (m_code_point == '*') {
            add_token_with_default_options(TokenType::asterisk);
            continue;
        }
        if (m_code_point == '+' || m_code_point == '?') {
            add_token_with_default_options(TokenType::other_modifier);
            continue;
        }
        if (m_code_point == '\\') {
            // A backslash in last place has nothing to escape. Reading on would go past the end of
            // the input.
            if (m_index == length - 1) {
                VELMORA_TRY(process_tokenizing_error(m_next_index, m_index));
                continue;
            }
            // The value starts after the backslash, so "\+" gives the value "+", while the token
            // index still points at the backslash and a later cut of the source text keeps the
            // escape.
            const std::size_t escaped_index = m_next_index;
            get_next_code_point();
            add_token_with_default_length(TokenType::escaped_character, m_next_index,
                                          escaped_index);
            continue;
        }
        if (m_code_point == '{') {
            add_token_with_default_options(TokenType::open);
            continue;
        }
        if (m_code_point == '}') {
            add_token_with_default_options(TokenType::close);
            continue;
        }
        if (m_code_point == ':') {
            std::size_t name_position = m_next_index;
            const std::size_t name_start = name_position;
            // name_position moves on only after a code point has been accepted, so on a break it
            // still points at the first one outside the name. m_next_index is already one further
            // and must not be used as the end.
            while (name_position < length) {
                seek_and_get_next_code_point(name_position);
                if (!is_valid_name_code_point(m_code_point, name_position == name_start)) {
                    break;
                }
                name_position = m_next_index;
            }
            // No name follows the colon, as before a slash or a port number. In a constructor
            // string this gives the literal ':' token by which protocol and port are recognised.
            if (name_position <= name_start) {
                VELMORA_TRY(process_tokenizing_error(name_start, m_index));
                continue;
            }
            add_token_with_default_length(TokenType::name, name_position, name_start);
            continue;
        }
        // Finds the closing parenthesis by counting depth. For "(\d+)" at index 0 the body starts
        // at 1, the scan ends at 5, just after ')', and the value is the 3 code points "\d+".
        if (m_code_point == '(') {
            int depth = 1;
            std::size_t regexp_position = m_next_index;
            const std::size_t regexp_start = regexp_position;
            bool error = false;
            while (regexp_position < length) {
                seek_and_get_next_code_point(regexp_position);
                // Expressions are limited to ASCII. A leading '?' is refused because the body is
                // later wrapped in parentheses, and "?:a" would turn that wrapper into a group
                // that captures nothing, shifting the captures against their names.
                if (m_code_point >= 0x80 ||
                    (regexp_position == regexp_start && m_code_point == '?')) {
                    error = true;
                    break;
                }
                // Steps over an escaped pair as a unit, so "\)" and "\(" leave the depth
                // unchanged.
                if (m_code_point == '\\') {
                    if (regexp_position == length - 1) {
                        error = true;
                        break;
                    }
                    get_next_code_point();
                    if (m_code_point >= 0x80) {
                        error = true;
                        break;
                    }
                    regexp_position = m_next_index;
                    continue;
                }
                if (m_code_point == ')') {
                    --depth;
                    if (depth == 0) {
                        regexp_position = m_next_index;
                        break;
                    }
                } else if (m_code_point == '(') {
                    // A nested group must begin with "(?", as in "(?:a|b)". A plain nested group
                    // would add a capture of its own and break the rule of one capture for each
                    // named part.
                    ++depth;
                    if (regexp_position == length - 1) {
                        error = true;
                        break;
                    }
                    // Peeks one code point ahead and then restores the position, so the '?' is
                    // read again as an ordinary character of the expression.
                    const std::size_t temporary_position = m_next_index;
                    get_next_code_point();
                    if (m_code_point != '?') {
                        error = true;
                        break;
                    }
                    m_next_index = temporary_position;
                }
                regexp_position = m_next_index;
            }
            if (error) {
                VELMORA_TRY(process_tokenizing_error(regexp_start, m_index));
                continue;
            }
            // The input ended while a parenthesis was still open.
            if (depth != 0) {
                VELMORA_TRY(process_tokenizing_error(regexp_start, m_index));
                continue;
            }
            // Leaves out the closing parenthesis, which regexp_position has already passed.
            const std::size_t regexp_length = regexp_position - regexp_start - 1;
            // An empty "()" is refused like an unclosed group.
            if (regexp_length == 0) {
                VELMORA_TRY(process_tokenizing_error(regexp_start, m_index));
                continue;
            }
            add_token(TokenType::regexp, regexp_position, regexp_start, regexp_length);
            continue;
        }
        add_token_with_default_options(TokenType::character);
    }
    // Here m_index equals the input length, so the end token has an empty value and an index just
    // past the last code point.
    add_token_with_default_length(TokenType::end, m_index, m_index);
    // A data member is not moved implicitly on return, hence the explicit move; without it the
    // whole list would be copied.
    return std::move(m_tokens);
}

// --- Parts ---------------------------------------------------------------------------------------

enum class PartType { fixed_text, regexp, segment_wildcard, full_wildcard };
// How often a part may occur: exactly once, at most once, any number of times, or at least once.
enum class Modifier { none, optional, zero_or_more, one_or_more };

// One piece of a parsed component. The value holds fixed text or a written expression and is empty
// for both wildcards, whose expression follows from the part type and the options. Prefix and
// suffix are fixed text tied to the group: they are optional or repeated together with it.
struct Part {
    PartType type = PartType::fixed_text;
    std::u32string value;
    Modifier modifier = Modifier::none;
    std::u32string name;
    std::u32string prefix;
    std::u32string suffix;
};

// The delimiter is what a segment wildcard may not cross. The prefix is the one character that,
// standing right before a group, becomes part of it. Both may be empty, which turns the behaviour
// off.
struct Options {
    std::u32string delimiter;
    std::u32string prefix;
    bool ignore_case = false;
};

const Options k_default_options{};
// A segment ends at a dot, but a dot in front of a group stays ordinary text, so making the group
// optional does not make the dot optional.
const Options k_hostname_options{U".", U"", false};
// With '/' as prefix too, ":id?" after a slash makes the slash optional together with the segment.
const Options k_pathname_options{U"/", U"/", false};

// Also compared with written expressions, so "(.*)" and "*" end up as the same kind of part.
const std::u32string k_full_wildcard_regexp = U".*";

using EncodingCallback = std::function<Result<std::string>(const std::string&)>;

// Puts a backslash before characters that have a meaning in a regular expression, so fixed text
// matches itself: "a.b" becomes "a\.b".
std::u32string escape_regexp_string(std::u32string_view input) {
    std::u32string out;
    for (char32_t c : input) {
        if (std::u32string_view(U".+*?^${}()[]|/\\").find(c) != std::u32string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Escapes for pattern syntax, which has a different set from regular expressions: a ':' needs a
// backslash here and a '.' does not. Swapping the two functions would change what the text means.
std::u32string escape_pattern_string(std::u32string_view input) {
    std::u32string out;
    for (char32_t c : input) {
        if (std::u32string_view(U"+*?:{}()\\").find(c) != std::u32string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// With '/' as delimiter this gives "[^\/]+?": at least one code point other than the delimiter,
// taking as few as possible.
std::u32string segment_wildcard_regexp(const Options& options) {
    return U"[^" + escape_regexp_string(options.delimiter) + U"]+?";
}

std::u32string modifier_string(Modifier modifier) {
    switch (modifier) {
    case Modifier::optional:
        return U"?";
    case Modifier::zero_or_more:
        return U"*";
    case Modifier::one_or_more:
        return U"+";
    case Modifier::none:
        break;
    }
    return U"";
}

// Turns tokens into parts. Fixed text gathers in m_pending_fixed_value and is encoded in one piece
// when a group or the end arrives, so the canonicaliser sees the longest run of text available. An
// instance serves one run, because the part list is moved out at the end.
class PatternParser {
  public:
    PatternParser(std::vector<Token> tokens, const Options& options, EncodingCallback encode)
        : m_tokens(std::move(tokens)), m_options(options), m_encode(std::move(encode)),
          m_segment_wildcard(segment_wildcard_regexp(options)) {}

    Result<std::vector<Part>> run();

  private:
    // Returns the token and steps past it, or returns null and stays put. The pointers remain
    // valid through the run because m_tokens is not changed after construction.
    const Token* try_consume(TokenType type) {
        if (m_index >= m_tokens.size() || m_tokens[m_index].type != type) {
            return nullptr;
        }
        return &m_tokens[m_index++];
    }
    // Called right after a group, which is the one place where '*' means repetition and not a
    // wildcard.
    const Token* try_consume_modifier() {
        if (const Token* token = try_consume(TokenType::other_modifier)) {
            return token;
        }
        return try_consume(TokenType::asterisk);
    }
    // A name may be followed by an expression, as in ":id(\d+)", but not by a wildcard. In ":id*"
    // the '*' is left alone here and then taken as the modifier.
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* token = try_consume(TokenType::regexp);
        if (name_token == nullptr && token == nullptr) {
            token = try_consume(TokenType::asterisk);
        }
        return token;
    }
    Result<void> consume_required(TokenType type) {
        if (try_consume(type) == nullptr) {
            return pattern_error("unexpected token");
        }
        return success();
    }
    // Gathers literal text inside braces, up to the first token that is not a plain or escaped
    // character. Escapes arrive without their backslash.
    std::u32string consume_text() {
        std::u32string result;
        while (true) {
            const Token* token = try_consume(TokenType::character);
            if (token == nullptr) {
                token = try_consume(TokenType::escaped_character);
            }
            if (token == nullptr) {
                break;
            }
            result += token->value;
        }
        return result;
    }
    // The callbacks work on UTF-8 and the parser on code points, so text is converted both ways. A
    // refusal by the canonicaliser fails the whole pattern.
    Result<std::u32string> encode(const std::u32string& value) {
        VELMORA_TRY(auto encoded, m_encode(to_utf8(value)));
        return to_u32(encoded);
    }
    // Writes the gathered text out as one fixed part. It has to run before a group is added, or
    // the text would land behind it. With nothing pending it adds no part.
    Result<void> maybe_add_part_from_pending_fixed_value() {
        if (m_pending_fixed_value.empty()) {
            return success();
        }
        VELMORA_TRY(auto encoded, encode(m_pending_fixed_value));
        m_pending_fixed_value.clear();
        Part part;
        part.type = PartType::fixed_text;
        part.value = std::move(encoded);
        m_parts.push_back(std::move(part));
        return success();
    }
    Result<void> add_part(const std::u32string& prefix, const Token* name_token,
                          const Token* regexp_or_wildcard_token, const std::u32string& suffix,
                          const Token* modifier_token);

    std::vector<Token> m_tokens;
    // A reference, so the options must outlive the parser.
    const Options& m_options;
    EncodingCallback m_encode;
    std::u32string m_segment_wildcard;
    std::vector<Part> m_parts;
    std::u32string m_pending_fixed_value;
    std::size_t m_index = 0;
    // Counts unnamed groups only: "(a):id(b)" yields the names "0", "id" and "1".
    std::size_t m_next_numeric_name = 0;
};

Result<void> PatternParser::add_part(const std::u32string& prefix, const Token* name_token,
                                     const Token* regexp_or_wildcard_token,
                                     const std::u32string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::none;
    // Goes by the token's value and not its type, since a '*' modifier arrives as an asterisk
    // token and the other two as other_modifier.
    if (modifier_token != nullptr) {
        if (modifier_token->value == U"?") {
            modifier = Modifier::optional;
        } else if (modifier_token->value == U"*") {
            modifier = Modifier::zero_or_more;
        } else if (modifier_token->value == U"+") {
            modifier = Modifier::one_or_more;
        }
    }
    // Braces around plain text without a modifier have no effect, so the text joins its
    // neighbours: "a{b}c" becomes the single fixed part "abc".
    if (name_token == nullptr && regexp_or_wildcard_token == nullptr &&
        modifier == Modifier::none) {
        m_pending_fixed_value += prefix;
        return success();
    }
    VELMORA_TRY(maybe_add_part_from_pending_fixed_value());
    // Text in braces with a modifier. Without a group the prefix has taken in the whole text, so
    // the suffix is empty here. Empty braces such as "{}?" add nothing.
    if (name_token == nullptr && regexp_or_wildcard_token == nullptr) {
        if (prefix.empty()) {
            return success();
        }
        VELMORA_TRY(auto encoded, encode(prefix));
        Part part;
        part.type = PartType::fixed_text;
        part.value = std::move(encoded);
        part.modifier = modifier;
        m_parts.push_back(std::move(part));
        return success();
    }
    std::u32string regexp_value;
    if (regexp_or_wildcard_token == nullptr) {
        regexp_value = m_segment_wildcard;
    } else if (regexp_or_wildcard_token->type == TokenType::asterisk) {
        regexp_value = k_full_wildcard_regexp;
    } else {
        regexp_value = regexp_or_wildcard_token->value;
    }
    // Decided by comparing text, so a segment wildcard written out in full is recognised again.
    // This matters for the normalised text, which spells out an unnamed segment wildcard in just
    // that form.
    PartType type = PartType::regexp;
    if (regexp_value == m_segment_wildcard) {
        type = PartType::segment_wildcard;
        regexp_value.clear();
    } else if (regexp_value == k_full_wildcard_regexp) {
        type = PartType::full_wildcard;
        regexp_value.clear();
    }
    std::u32string name;
    if (name_token != nullptr) {
        name = name_token->value;
    } else {
        const std::string numeric = std::to_string(m_next_numeric_name++);
        name = std::u32string(numeric.begin(), numeric.end());
    }
    // Results are stored by group name, so a repeated name would overwrite an earlier capture.
    // Automatic names cannot clash with written ones, because those do not start with a digit.
    for (const auto& existing : m_parts) {
        if (existing.type != PartType::fixed_text && existing.name == name) {
            return pattern_error("duplicate group name");
        }
    }
    // Prefix and suffix are literal text and are canonicalised; the expression itself is kept as
    // written.
    VELMORA_TRY(auto encoded_prefix, encode(prefix));
    VELMORA_TRY(auto encoded_suffix, encode(suffix));
    Part part;
    part.type = type;
    part.value = std::move(regexp_value);
    part.modifier = modifier;
    part.name = std::move(name);
    part.prefix = std::move(encoded_prefix);
    part.suffix = std::move(encoded_suffix);
    m_parts.push_back(std::move(part));
    return success();
}

// For the pathname "/foo/:id" the text "/foo" gathers first. The second '/' is followed by a name
// and equals the option prefix, so the result is the fixed part "/foo" and a segment wildcard "id"
// with the prefix "/".
Result<std::vector<Part>> PatternParser::run() {
    while (m_index < m_tokens.size()) {
        // A character is taken first because it may be the prefix of the group right behind it. If
        // no group follows, it is handled as plain text below.
        const Token* char_token = try_consume(TokenType::character);
        const Token* name_token = try_consume(TokenType::name);
        const Token* regexp_or_wildcard_token = try_consume_regexp_or_wildcard(name_token);
        if (name_token != nullptr || regexp_or_wildcard_token != nullptr) {
            std::u32string prefix;
            if (char_token != nullptr) {
                prefix = char_token->value;
            }
            // Another character before the group is ordinary text and must be added before the
            // flush below, or it would end up behind the group.
            if (!prefix.empty() && prefix != m_options.prefix) {
                m_pending_fixed_value += prefix;
                prefix.clear();
            }
            VELMORA_TRY(maybe_add_part_from_pending_fixed_value());
            const Token* modifier_token = try_consume_modifier();
            VELMORA_TRY(
                add_part(prefix, name_token, regexp_or_wildcard_token, U"", modifier_token));
            continue;
        }
        const Token* fixed_token = char_token;
        // Escaped characters are not considered as a prefix, so "\/:id" keeps the slash as fixed
        // text outside the group.
        if (fixed_token == nullptr) {
            fixed_token = try_consume(TokenType::escaped_character);
        }
        if (fixed_token != nullptr) {
            m_pending_fixed_value += fixed_token->value;
            continue;
        }
        // Inside braces prefix and suffix are written out and may be of any length. Braces do not
        // nest: a second '{' is neither text nor group, so the demand for '}' fails.
        if (try_consume(TokenType::open) != nullptr) {
            const std::u32string prefix = consume_text();
            const Token* inner_name = try_consume(TokenType::name);
            const Token* inner_regexp = try_consume_regexp_or_wildcard(inner_name);
            const std::u32string suffix = consume_text();
            VELMORA_TRY(consume_required(TokenType::close));
            const Token* modifier_token = try_consume_modifier();
            VELMORA_TRY(add_part(prefix, inner_name, inner_regexp, suffix, modifier_token));
            continue;
        }
        // Just the end token is acceptable here. A stray '}' or a modifier with nothing before it
        // is refused at this point.
        VELMORA_TRY(maybe_add_part_from_pending_fixed_value());
        VELMORA_TRY(consume_required(TokenType::end));
    }
    return std::move(m_parts);
}

Result<std::vector<Part>> parse_pattern_string(std::u32string_view input, const Options& options,
                                               const EncodingCallback& encode) {
    // The strict policy means that the parser does not meet invalid_character tokens.
    VELMORA_TRY(auto tokens, Tokenizer(input, TokenizePolicy::strict).run());
    return PatternParser(std::move(tokens), options, encode).run();
}

// Builds the regular expression and the group names in capture order.
std::pair<std::u32string, std::vector<std::u32string>>
generate_regular_expression(const std::vector<Part>& parts, const Options& options) {
    // The pathname parts of "/foo/:id" become "^\/foo(?:\/([^\/]+?))$", with the single name "id".
    std::u32string result = U"^";
    std::vector<std::u32string> names;
    for (const auto& part : parts) {
        if (part.type == PartType::fixed_text) {
            // The group around text with a modifier makes the modifier cover the whole text, and
            // being non-capturing it leaves the capture numbers alone.
            if (part.modifier == Modifier::none) {
                result += escape_regexp_string(part.value);
            } else {
                result += U"(?:" + escape_regexp_string(part.value) + U")" +
                          modifier_string(part.modifier);
            }
            continue;
        }
        // A part that is not fixed text adds one name and one capturing group, so name i belongs
        // to capture i + 1. Changes to the expressions below must keep that pairing.
        names.push_back(part.name);
        std::u32string regexp_value = part.value;
        if (part.type == PartType::segment_wildcard) {
            regexp_value = segment_wildcard_regexp(options);
        } else if (part.type == PartType::full_wildcard) {
            regexp_value = k_full_wildcard_regexp;
        }
        const bool repeated =
            part.modifier == Modifier::zero_or_more || part.modifier == Modifier::one_or_more;
        // Without repetition the modifier follows the capture. With repetition it goes inside an
        // outer capture, because a repeated capture would hold just its last round and not the
        // whole run.
        if (part.prefix.empty() && part.suffix.empty()) {
            if (!repeated) {
                result += U"(" + regexp_value + U")" + modifier_string(part.modifier);
            } else {
                result += U"((?:" + regexp_value + U")" + modifier_string(part.modifier) + U")";
            }
            continue;
        }
        const std::u32string prefix = escape_regexp_string(part.prefix);
        const std::u32string suffix = escape_regexp_string(part.suffix);
        // The modifier stands outside prefix and suffix, so "/:id?" also accepts a path without
        // the slash.
        if (!repeated) {
            result += U"(?:" + prefix + U"(" + regexp_value + U")" + suffix + U")" +
                      modifier_string(part.modifier);
            continue;
        }
        // Captures the first value and then further rounds of suffix, prefix and value. "/:p+" on
        // "/a/b" captures "a/b": the outer slash is left out, the one between the values is kept.
        result += U"(?:" + prefix + U"((?:" + regexp_value + U")(?:" + suffix + prefix + U"(?:" +
                  regexp_value + U"))*)" + suffix + U")";
        // The expression above demands at least one round, so '*' differs from '+' merely by
        // making the whole of it optional.
        if (part.modifier == Modifier::zero_or_more) {
            result += U"?";
        }
    }
    result += U"$";
    return {std::move(result), std::move(names)};
}

// Rebuilds pattern text from the parts in a normalised spelling. Braces are added where
// neighbouring text would otherwise be read into a group, or a group's modifier or prefix would be
// read differently.
std::u32string generate_pattern_string(const std::vector<Part>& parts, const Options& options) {
    std::u32string result;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const Part& part = parts[index];
        const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
        const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
        if (part.type == PartType::fixed_text) {
            if (part.modifier == Modifier::none) {
                result += escape_pattern_string(part.value);
            } else {
                // Without the braces the modifier would no longer apply to the text.
                result += U"{" + escape_pattern_string(part.value) + U"}" +
                          modifier_string(part.modifier);
            }
            continue;
        }
        // Automatic names are left out of the text, since they come from the order of the groups.
        const bool custom_name = !part.name.empty() && !is_ascii_digit(part.name[0]);
        // A suffix, or a prefix other than the usual one, can be tied to a group by braces only.
        bool needs_grouping =
            !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        // Guards a plain ":name" against what comes next. The fixed text "x" after ":id" would be
        // read as ":idx", so the result is "{:id}x".
        if (!needs_grouping && custom_name && part.type == PartType::segment_wildcard &&
            part.modifier == Modifier::none && next != nullptr && next->prefix.empty() &&
            next->suffix.empty()) {
            if (next->type == PartType::fixed_text) {
                needs_grouping =
                    !next->value.empty() && is_valid_name_code_point(next->value[0], false);
            } else {
                // An unnamed group right after ":id" would be taken as its expression or its
                // modifier, so the name is closed off with braces.
                needs_grouping = !next->name.empty() && is_ascii_digit(next->name[0]);
            }
        }
        // Fixed text ending in '/' before a group without a prefix would lend it that slash on
        // reading. "/{:id}" keeps the two apart.
        if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
            previous->type == PartType::fixed_text && !previous->value.empty() &&
            !options.prefix.empty() && previous->value.back() == options.prefix[0]) {
            needs_grouping = true;
        }
        if (needs_grouping) {
            result += U"{";
        }
        result += escape_pattern_string(part.prefix);
        if (custom_name) {
            result += U":" + part.name;
        }
        if (part.type == PartType::regexp) {
            result += U"(" + part.value + U")";
        } else if (part.type == PartType::segment_wildcard && !custom_name) {
            // An unnamed segment wildcard has no short form, so its expression is written out.
            result += U"(" + segment_wildcard_regexp(options) + U")";
        } else if (part.type == PartType::full_wildcard) {
            // The short '*' is used where it cannot be mistaken for a modifier. Directly after a
            // group without a modifier it would be, so "(.*)" is written there, as it is after a
            // custom name.
            if (!custom_name &&
                (previous == nullptr || previous->type == PartType::fixed_text ||
                 previous->modifier != Modifier::none || needs_grouping || !part.prefix.empty())) {
                result += U"*";
            } else {
                result += U"(" + k_full_wildcard_regexp + U")";
            }
        }
        // The backslash ends the name: with the suffix "s" the text is "{:id\s}", where "{:ids}"
        // would be a different name.
        if (part.type == PartType::segment_wildcard && custom_name && !part.suffix.empty() &&
            is_valid_name_code_point(part.suffix[0], false)) {
            result += U"\\";
        }
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) {
            result += U"}";
        }
        result += modifier_string(part.modifier);
    }
    return result;
}

// --- Components ----------------------------------------------------------------------------------

bool equals_maybe_ignoring_case(std::string_view a, std::string_view b, bool ignore_case) {
    if (!ignore_case) {
        return a == b;
    }
    // The sizes are compared first because std::equal takes just the start of b and would read
    // beyond a shorter one. The casts keep bytes above 127 from turning into huge values through
    // sign extension; such bytes have to be equal exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(static_cast<unsigned char>(x)) ==
                      ascii_lower(static_cast<unsigned char>(y));
           });
}

// One compiled component. The expression is built whatever the shape, and its flags are also where
// match() reads whether case is ignored.
struct Component {
    std::string pattern_string;
    std::string regexp_string;
    std::regex regexp;
    // In capture order, so entry g names the group at position g in the result of match().
    std::vector<std::string> group_names;
    // Per group: a bare "(...)?" group. Script never lets such a group capture an empty
    // text (an empty repetition is refused), while std::regex reports it as matched and empty.
    std::vector<bool> bare_optional;
    bool has_regexp_groups = false;

    // Most components are a fixed text, or a fixed text around one unnamed "*". Those are
    // matched by comparison, which is what keeps test() cheap on the policy's hot path.
    enum class Shape { general, fixed, around_wildcard } shape = Shape::general;
    // For the fixed shape this holds the whole text and after is empty. For the general shape
    // neither is filled in.
    std::string before;
    std::string after;

    // The captured groups in order, or nothing when the input does not match.
    std::optional<std::vector<std::optional<std::string>>> match(const std::string& input) const;
};

std::optional<std::vector<std::optional<std::string>>>
Component::match(const std::string& input) const {
    const bool ignore_case = (regexp.flags() & std::regex_constants::icase) != 0;
    if (shape == Shape::fixed) {
        if (!equals_maybe_ignoring_case(input, before, ignore_case)) {
            return std::nullopt;
        }
        // A match without groups is an empty list, which callers must tell apart from the empty
        // optional that means no match.
        return std::vector<std::optional<std::string>>{};
    }
    if (shape == Shape::around_wildcard) {
        // The length test comes first: it keeps both substr calls in range and stops the two texts
        // from overlapping. With "ab" before and "bc" after, the input "abc" has 3 bytes where 4
        // are needed, so it does not match.
        if (input.size() < before.size() + after.size() ||
            !equals_maybe_ignoring_case(std::string_view(input).substr(0, before.size()), before,
                                        ignore_case) ||
            !equals_maybe_ignoring_case(std::string_view(input).substr(input.size() - after.size()),
                                        after, ignore_case)) {
            return std::nullopt;
        }
        // With "/api/" before and ".js" after, the 9 bytes of "/api/x.js" leave 9 - 5 - 3 = 1
        // byte, the capture "x".
        std::string middle =
            input.substr(before.size(), input.size() - before.size() - after.size());
        // "." in the expression does not cross line breaks; keep that answer here too.
        if (middle.find_first_of("\n\r") != std::string::npos) {
            return std::nullopt;
        }
        return std::vector<std::optional<std::string>>{std::move(middle)};
    }
    // Counted in UTF-8 bytes. A longer input is reported as no match and not as an error.
    if (input.size() > k_max_regex_input) {
        return std::nullopt;
    }
    std::smatch found;
    try {
        if (!std::regex_match(input, found, regexp)) {
            return std::nullopt;
        }
    } catch (const std::regex_error&) {
        // An expression that the library gives up on while matching counts as no match, so the
        // exception does not reach callers of test() or exec().
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> groups;
    // Entry 0 is the whole match, so the groups start at 1 while bare_optional starts at 0.
    for (std::size_t i = 1; i < found.size(); ++i) {
        const bool refused_empty =
            i - 1 < bare_optional.size() && bare_optional[i - 1] && found[i].length() == 0;
        if (found[i].matched && !refused_empty) {
            groups.emplace_back(found[i].str());
        } else {
            // An unmatched group still takes its place in the list; skipping it would shift later
            // captures onto the wrong names.
            groups.emplace_back(std::nullopt);
        }
    }
    return groups;
}

// Looks for parts that plain comparison can handle. A second wildcard, a segment wildcard, a
// written expression or a modifier leaves the component at the general shape. No parts at all
// gives the fixed shape with empty text, which matches just the empty input.
void choose_shape(Component& component, const std::vector<Part>& parts) {
    std::string before;
    std::string after;
    bool wildcard_seen = false;
    for (const auto& part : parts) {
        if (part.type == PartType::fixed_text && part.modifier == Modifier::none) {
            (wildcard_seen ? after : before) += to_utf8(part.value);
            continue;
        }
        if (part.type == PartType::full_wildcard && part.modifier == Modifier::none &&
            !wildcard_seen) {
            wildcard_seen = true;
            // The wildcard's own prefix belongs to the text before it. In a pathname with the
            // fixed text "/static" and a '*' whose prefix is "/", before becomes "/static/".
            before += to_utf8(part.prefix);
            after += to_utf8(part.suffix);
            continue;
        }
        return;
    }
    // The component is written to after the last part has passed, so an early return above leaves
    // it unchanged.
    component.shape = wildcard_seen ? Component::Shape::around_wildcard : Component::Shape::fixed;
    component.before = std::move(before);
    component.after = std::move(after);
}

// Takes one component from pattern text to a ready matcher. The encode callback canonicalises the
// literal pieces during parsing, so the expression, the normalised text and the shape are built
// from the same canonical parts.
Result<Component> compile_component(const std::string& input, const EncodingCallback& encode,
                                    const Options& options) {
    VELMORA_TRY(auto parts, parse_pattern_string(to_u32(input), options, encode));
    auto [regexp_string, names] = generate_regular_expression(parts, options);
    Component component;
    component.regexp_string = to_utf8(regexp_string);
    auto flags = std::regex::ECMAScript | std::regex::optimize;
    if (options.ignore_case) {
        flags |= std::regex::icase;
    }
    // The tokenizer checks just the outline of a group, so an expression such as "([)" gets this
    // far. The exception is turned into an ordinary pattern error here.
    try {
        component.regexp = std::regex(component.regexp_string, flags);
    } catch (const std::regex_error&) {
        return pattern_error("the regular expression " + component.regexp_string + " is not valid");
    }
    for (const auto& name : names) {
        component.group_names.push_back(to_utf8(name));
    }
    // Has one entry for each part that is not fixed text, in the same order as the names, so its
    // positions agree with the captures.
    for (const auto& part : parts) {
        if (part.type != PartType::fixed_text) {
            component.bare_optional.push_back(part.modifier == Modifier::optional &&
                                              part.prefix.empty() && part.suffix.empty());
        }
    }
    component.pattern_string = to_utf8(generate_pattern_string(parts, options));
    component.has_regexp_groups = std::any_of(
        parts.begin(), parts.end(), [](const Part& part) { return part.type == PartType::regexp; });
    choose_shape(component, parts);
    return component;
}

const std::array<std::string_view, 6> k_special_schemes = {"ftp",   "file", "http",
                                                           "https", "ws",   "wss"};

// Asks whether the pattern can match at least one special scheme by running it on the six names.
// So "http{s}?" qualifies, and so does a bare "*".
bool protocol_component_matches_special_scheme(const Component& component) {
    return std::any_of(
        k_special_schemes.begin(), k_special_schemes.end(),
        [&](std::string_view scheme) { return component.match(std::string(scheme)).has_value(); });
}

// --- Canonicalisation ----------------------------------------------------------------------------

Url dummy_url() {
    // A record with a special scheme, so that text parsed into it follows the host, path and query
    // rules of web addresses.
    auto url = Url::parse("https://dummy.invalid/");
    return url ? *url : Url();
}

// Parses a whole address built around the scheme and reads the scheme back, which both checks it
// and lower-cases it. Empty text is passed through, because a pattern may ask for an empty
// protocol.
Result<std::string> canonicalize_protocol(const std::string& value) {
    if (value.empty()) {
        return value;
    }
    auto url = Url::parse(value + "://dummy.test");
    if (!url) {
        return pattern_error("invalid protocol " + value);
    }
    return url->scheme();
}

// Sets the text on an empty record and reads it back, so a pattern gets the same percent-encoding
// as the user name of a parsed URL.
Result<std::string> canonicalize_username(const std::string& value) {
    Url url;
    url.set_username(value);
    return url.username();
}

Result<std::string> canonicalize_password(const std::string& value) {
    Url url;
    url.set_password(value);
    return url.password();
}

Result<std::string> canonicalize_hostname(const std::string& value) {
    if (value.empty()) {
        return value;
    }
    Url url = dummy_url();
    if (!url.parse_with_state_override(value, UrlParseState::hostname)) {
        return pattern_error("invalid hostname " + value);
    }
    return url.hostname();
}

// The pieces between groups need not be whole addresses, so a piece such as "[:" is checked by
// character and not by the host parser. Hex digits, brackets and colons are accepted, and letters
// are lower-cased.
Result<std::string> canonicalize_ipv6_hostname(const std::string& value) {
    std::string out;
    for (char c : value) {
        const auto code = static_cast<unsigned char>(c);
        if (!is_ascii_hex(code) && c != '[' && c != ']' && c != ':') {
            return pattern_error("invalid IPv6 hostname " + value);
        }
        out += static_cast<char>(ascii_lower(code));
    }
    return out;
}

// With the protocol "https" the port "443" comes back empty, since it is the default. When a
// pattern is compiled no protocol is passed and the digits stay; create() has dealt with the
// default port before that.
Result<std::string> canonicalize_port(const std::string& value,
                                      std::optional<std::string> protocol = std::nullopt) {
    if (value.empty()) {
        return value;
    }
    // A record without a scheme has no default port, so a port is only dropped when the
    // protocol it belongs to is known.
    Url url;
    if (protocol) {
        url.set_scheme_raw(*protocol);
    }
    if (!url.parse_with_state_override(value, UrlParseState::port)) {
        return pattern_error("invalid port " + value);
    }
    return url.port();
}

Result<std::string> canonicalize_pathname(const std::string& value) {
    if (value.empty()) {
        return value;
    }
    const bool leading_slash = value[0] == '/';
    const std::string modified = (leading_slash ? "" : "/-") + value;
    Url url = dummy_url();
    // The dummy URL already has the path "/", and new segments would be added behind it.
    url.clear_path();
    if (!url.parse_with_state_override(modified, UrlParseState::path_start)) {
        return pattern_error("invalid pathname " + value);
    }
    std::string result = url.pathname();
    if (!leading_slash) {
        result = result.size() >= 2 ? result.substr(2) : std::string();
    }
    return result;
}

// For paths without segments. The record starts with an empty opaque path, so no slash is added
// and dot segments are left as they are.
Result<std::string> canonicalize_opaque_pathname(const std::string& value) {
    if (value.empty()) {
        return value;
    }
    Url url;
    url.set_opaque_path_empty();
    if (!url.parse_with_state_override(value, UrlParseState::opaque_path)) {
        return pattern_error("invalid pathname " + value);
    }
    return url.pathname();
}

Result<std::string> canonicalize_search(const std::string& value) {
    if (value.empty()) {
        return value;
    }
    Url url = dummy_url();
    // Gives the parser an empty query to append to in place of an absent one.
    url.set_query_raw(std::string());
    if (!url.parse_with_state_override(value, UrlParseState::query)) {
        return pattern_error("invalid search " + value);
    }
    return url.query().value_or("");
}

Result<std::string> canonicalize_hash(const std::string& value) {
    if (value.empty()) {
        return value;
    }
    Url url = dummy_url();
    url.set_fragment_raw(std::string());
    if (!url.parse_with_state_override(value, UrlParseState::fragment)) {
        return pattern_error("invalid hash " + value);
    }
    return url.fragment().value_or("");
}

// --- Processing a URLPatternInit -----------------------------------------------------------------

enum class InitType { pattern, url };

// Goes through code points because the escaping works on them.
std::string escape_pattern_utf8(const std::string& input) {
    return to_utf8(escape_pattern_string(to_u32(input)));
}

// Text from a base URL is literal, so inside a pattern its special characters need escaping:
// "/a+b" becomes "/a\+b". For a URL to be matched it is used as it is.
std::string process_base_url_string(const std::string& input, InitType type) {
    return type == InitType::pattern ? escape_pattern_utf8(input) : input;
}

// In a pattern the leading slash may also be escaped or stand in braces, as in "\/a" or "{/a}?",
// and must not be taken for a relative path.
bool is_absolute_pathname(const std::string& input, InitType type) {
    if (input.empty()) {
        return false;
    }
    if (input[0] == '/') {
        return true;
    }
    if (type == InitType::url || input.size() < 2) {
        return false;
    }
    return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Completes a record from its base URL. For a pattern the given values are copied as text, since
// compiling canonicalises their literal pieces later; for a URL they are canonicalised here. A
// component that stays unset is absent for a pattern, which create() turns into "*", and empty for
// a URL.
Result<UrlPatternInit> process_init(const UrlPatternInit& init, InitType type) {
    UrlPatternInit result;
    if (type == InitType::url) {
        result.protocol = result.username = result.password = result.hostname = result.port =
            result.pathname = result.search = result.hash = std::string();
    }
    std::optional<Url> base_url;
    if (init.base_url) {
        auto parsed = Url::parse(*init.base_url);
        if (!parsed) {
            return pattern_error("invalid base URL " + *init.base_url);
        }
        base_url = std::move(*parsed);
        const Url& base = *base_url;
        // A base component is taken over if neither it nor an earlier one in the order protocol,
        // hostname, port, pathname, search, hash was given. An own pathname thus still gets
        // protocol, hostname and port from the base, but not its search or hash.
        if (!init.protocol) {
            result.protocol = process_base_url_string(base.scheme(), type);
        }
        // A pattern does not inherit credentials, so they stay open and later become "*".
        if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port &&
            !init.username) {
            result.username = process_base_url_string(base.username(), type);
        }
        if (type != InitType::pattern && !init.protocol && !init.hostname && !init.port &&
            !init.username && !init.password) {
            result.password = process_base_url_string(base.password(), type);
        }
        if (!init.protocol && !init.hostname) {
            result.hostname = process_base_url_string(base.hostname(), type);
        }
        if (!init.protocol && !init.hostname && !init.port) {
            // A port consists of digits, so it needs no escaping.
            result.port = base.port();
        }
        if (!init.protocol && !init.hostname && !init.port && !init.pathname) {
            result.pathname = process_base_url_string(base.pathname(), type);
        }
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search) {
            // A base without a query gives empty text and not an absent value, so the finished
            // pattern asks for an empty search.
            result.search = process_base_url_string(base.query().value_or(""), type);
        }
        if (!init.protocol && !init.hostname && !init.port && !init.pathname && !init.search &&
            !init.hash) {
            result.hash = process_base_url_string(base.fragment().value_or(""), type);
        }
    }
    if (init.protocol) {
        std::string stripped = *init.protocol;
        // Accepts "https:" as well as "https"; one colon is removed.
        if (!stripped.empty() && stripped.back() == ':') {
            stripped.pop_back();
        }
        if (type == InitType::pattern) {
            result.protocol = stripped;
        } else {
            VELMORA_TRY(auto canonical, canonicalize_protocol(stripped));
            result.protocol = canonical;
        }
    }
    const auto process = [&](const std::optional<std::string>& value, auto canonicalize,
                             std::optional<std::string>& target) -> Result<void> {
        // Leaves the target alone when no value was given, which preserves what came from the base
        // URL.
        if (!value) {
            return success();
        }
        if (type == InitType::pattern) {
            target = *value;
            return success();
        }
        VELMORA_TRY(auto canonical, canonicalize(*value));
        target = canonical;
        return success();
    };
    VELMORA_TRY(process(init.username, canonicalize_username, result.username));
    VELMORA_TRY(process(init.password, canonicalize_password, result.password));
    VELMORA_TRY(process(init.hostname, canonicalize_hostname, result.hostname));
    // Read after the base URL and the own protocol have been applied, since both the port and the
    // choice of path rules depend on the final value.
    const std::string protocol = result.protocol.value_or("");
    if (auto r = process(
            init.port, [&](const std::string& value) { return canonicalize_port(value, protocol); },
            result.port);
        !r) {
        return r.take_error();
    }
    if (init.pathname) {
        std::string pathname = *init.pathname;
        // Resolves a relative path against the directory of the base: with the base path "/a/b",
        // "c" keeps "/a/" and becomes "/a/c". An opaque base path has no directories, so nothing
        // is joined there.
        if (base_url && !base_url->has_opaque_path() && !is_absolute_pathname(pathname, type)) {
            const std::string base_path = process_base_url_string(base_url->pathname(), type);
            const std::size_t slash = base_path.rfind('/');
            if (slash != std::string::npos) {
                pathname = base_path.substr(0, slash + 1) + pathname;
            }
        }
        if (type == InitType::pattern) {
            result.pathname = pathname;
        } else {
            // An unknown protocol is treated like a special one, so the path is parsed into
            // segments.
            VELMORA_TRY(auto canonical, (protocol.empty() || is_special_scheme(protocol))
                                            ? canonicalize_pathname(pathname)
                                            : canonicalize_opaque_pathname(pathname));
            result.pathname = canonical;
        }
    }
    if (init.search) {
        std::string stripped = *init.search;
        if (!stripped.empty() && stripped[0] == '?') {
            stripped.erase(0, 1);
        }
        VELMORA_TRY(process(stripped, canonicalize_search, result.search));
    }
    if (init.hash) {
        std::string stripped = *init.hash;
        if (!stripped.empty() && stripped[0] == '#') {
            stripped.erase(0, 1);
        }
        VELMORA_TRY(process(stripped, canonicalize_hash, result.hash));
    }
    return result;
}

// Chooses the hostname canonicaliser. The bracket may come first or directly after '{' or a
// backslash; shorter text than two code points cannot qualify.
bool hostname_pattern_is_ipv6(const std::string& input) {
    const std::u32string code_points = to_u32(input);
    if (code_points.size() < 2) {
        return false;
    }
    return code_points[0] == '[' ||
           ((code_points[0] == '{' || code_points[0] == '\\') && code_points[1] == '[');
}

// --- Constructor string parser -------------------------------------------------------------------

enum class ParserState {
    // Nothing is known yet; the scan looks for the ':' that would end a protocol.
    init,
    protocol,
    // Behind the slashes, while it is still open whether the text starts with credentials or with
    // the host. It has no field of its own.
    authority,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash,
    done,
};

// Splits a constructor string into components by walking its tokens. Where the meaning of some
// text becomes clear later on, the parser goes back to m_component_start and reads the same tokens
// again in a new state. The token list must end with the end token.
class ConstructorStringParser {
  public:
    ConstructorStringParser(std::u32string input, std::vector<Token> tokens)
        : m_input(std::move(input)), m_tokens(std::move(tokens)) {}

    Result<UrlPatternInit> run();

  private:
    // Positions outside the list give the end token, whose empty value matches no character, so
    // looking ahead near the end needs no checks by the caller.
    const Token& safe_token(std::ptrdiff_t index) const {
        if (index >= 0 && static_cast<std::size_t>(index) < m_tokens.size()) {
            return m_tokens[static_cast<std::size_t>(index)];
        }
        return m_tokens.back();
    }
    // Compares a token with a literal character. Invalid tokens count because the lenient
    // tokenizer files a ':' without a name there, and escaped ones count too. Tokens that carry
    // pattern syntax do not.
    bool is_non_special_pattern_char(std::ptrdiff_t index, char32_t value) const {
        const Token& token = safe_token(index);
        if (token.value.size() != 1 || token.value[0] != value) {
            return false;
        }
        return token.type == TokenType::character || token.type == TokenType::escaped_character ||
               token.type == TokenType::invalid_character;
    }
    std::ptrdiff_t index() const { return static_cast<std::ptrdiff_t>(m_token_index); }
    bool is_protocol_suffix() const { return is_non_special_pattern_char(index(), ':'); }
    bool next_is_authority_slashes() const {
        return is_non_special_pattern_char(index() + 1, '/') &&
               is_non_special_pattern_char(index() + 2, '/');
    }
    bool is_identity_terminator() const { return is_non_special_pattern_char(index(), '@'); }
    bool is_password_prefix() const { return is_non_special_pattern_char(index(), ':'); }
    bool is_port_prefix() const { return is_non_special_pattern_char(index(), ':'); }
    bool is_pathname_start() const { return is_non_special_pattern_char(index(), '/'); }
    // A '?' is both the optional modifier and the start of the search. After a name, an
    // expression, a closing brace or a '*' it is a modifier, otherwise it opens the search:
    // "/:id?" has none, "/a?x" does.
    bool is_search_prefix() const {
        if (is_non_special_pattern_char(index(), '?')) {
            return true;
        }
        if (m_tokens[m_token_index].value != U"?") {
            return false;
        }
        const std::ptrdiff_t previous_index = index() - 1;
        if (previous_index < 0) {
            return true;
        }
        const TokenType previous = safe_token(previous_index).type;
        return previous != TokenType::name && previous != TokenType::regexp &&
               previous != TokenType::close && previous != TokenType::asterisk;
    }
    bool is_hash_prefix() const { return is_non_special_pattern_char(index(), '#'); }
    bool is_group_open() const { return m_tokens[m_token_index].type == TokenType::open; }
    bool is_group_close() const { return m_tokens[m_token_index].type == TokenType::close; }
    bool is_ipv6_open() const { return is_non_special_pattern_char(index(), '['); }
    bool is_ipv6_close() const { return is_non_special_pattern_char(index(), ']'); }

    // Cuts the source text from the component's first token up to, but not including, the current
    // one. Taking the source and not the token values keeps braces, escapes and parentheses for
    // the strict pass later.
    std::string make_component_string() const {
        const Token& token = m_tokens[m_token_index];
        const std::size_t start = safe_token(static_cast<std::ptrdiff_t>(m_component_start)).index;
        return to_utf8(std::u32string_view(m_input).substr(start, token.index - start));
    }
    // The increment of zero makes the loop stay on the component's first token, so that the new
    // state reads it too.
    void rewind() {
        m_token_index = m_component_start;
        m_token_increment = 0;
    }
    void rewind_and_set_state(ParserState state) {
        rewind();
        m_state = state;
    }
    // States without a component give null, so callers must leave out init, authority and done
    // before they use the pointer.
    std::optional<std::string>* field(ParserState state) {
        switch (state) {
        case ParserState::protocol:
            return &m_result.protocol;
        case ParserState::username:
            return &m_result.username;
        case ParserState::password:
            return &m_result.password;
        case ParserState::hostname:
            return &m_result.hostname;
        case ParserState::port:
            return &m_result.port;
        case ParserState::pathname:
            return &m_result.pathname;
        case ParserState::search:
            return &m_result.search;
        case ParserState::hash:
            return &m_result.hash;
        default:
            return nullptr;
        }
    }
    void change_state(ParserState new_state, std::size_t skip);
    Result<void> compute_protocol_matches_special_scheme();

    std::u32string m_input;
    std::vector<Token> m_tokens;
    UrlPatternInit m_result;
    std::size_t m_component_start = 0;
    // Points at the token being looked at, while m_component_start stays at the first token of the
    // current component.
    std::size_t m_token_index = 0;
    std::size_t m_token_increment = 1;
    std::size_t m_group_depth = 0;
    // Above zero inside an IPv6 address, where a ':' separates groups of digits and does not begin
    // a port.
    std::size_t m_hostname_ipv6_bracket_depth = 0;
    bool m_protocol_matches_special_scheme = false;
    ParserState m_state = ParserState::init;
};

// Stores the finished component, fills in those that were skipped, and starts the next one after
// the given number of delimiter tokens.
void ConstructorStringParser::change_state(ParserState new_state, std::size_t skip) {
    using S = ParserState;
    if (m_state != S::init && m_state != S::authority && m_state != S::done) {
        *field(m_state) = make_component_string();
    }
    // Skipped components become empty text, because an absent one would later turn into "*" and
    // match anything. From init nothing is filled in, so a string that starts with '#' leaves the
    // earlier components absent.
    if (m_state != S::init && new_state != S::done) {
        const bool from_before_host = m_state == S::protocol || m_state == S::authority ||
                                      m_state == S::username || m_state == S::password;
        if (from_before_host &&
            (new_state == S::port || new_state == S::pathname || new_state == S::search ||
             new_state == S::hash) &&
            !m_result.hostname) {
            m_result.hostname = std::string();
        }
        const bool from_before_path =
            from_before_host || m_state == S::hostname || m_state == S::port;
        if (from_before_path && (new_state == S::search || new_state == S::hash) &&
            !m_result.pathname) {
            // A host directly followed by '?' or '#' has the path "/" under a special scheme and
            // an empty path otherwise.
            m_result.pathname = m_protocol_matches_special_scheme ? "/" : "";
        }
        if ((from_before_path || m_state == S::pathname) && new_state == S::hash &&
            !m_result.search) {
            m_result.search = std::string();
        }
    }
    m_state = new_state;
    // The index already points at the first token of the new component, so the loop must not
    // advance it again.
    m_token_index += skip;
    m_component_start = m_token_index;
    m_token_increment = 0;
}

// Compiles the protocol ahead of time, because whether it can be a special scheme decides if a
// host follows without slashes and which default path is used. It must run while the current token
// is still the ':' behind the protocol.
Result<void> ConstructorStringParser::compute_protocol_matches_special_scheme() {
    VELMORA_TRY(auto component, compile_component(make_component_string(), canonicalize_protocol,
                                                  k_default_options));
    m_protocol_matches_special_scheme = protocol_component_matches_special_scheme(component);
    return success();
}

Result<UrlPatternInit> ConstructorStringParser::run() {
    using S = ParserState;
    while (m_token_index < m_tokens.size()) {
        // Reset on each pass, since a rewind or state change in the previous one may have set it
        // to zero.
        m_token_increment = 1;
        if (m_tokens[m_token_index].type == TokenType::end) {
            // The end was reached without a protocol, so the string is relative. The first token
            // tells whether it is a hash, a search or a pathname.
            if (m_state == S::init) {
                rewind();
                if (is_hash_prefix()) {
                    change_state(S::hash, 1);
                } else if (is_search_prefix()) {
                    change_state(S::search, 1);
                } else {
                    change_state(S::pathname, 0);
                }
                m_token_index += m_token_increment;
                continue;
            }
            // No '@', slash, '?' or '#' came up, so everything since the slashes is the host and
            // is read again as such.
            if (m_state == S::authority) {
                rewind_and_set_state(S::hostname);
                m_token_index += m_token_increment;
                continue;
            }
            // Stores the last component, whose end is the index of the end token.
            change_state(S::done, 0);
            break;
        }
        // Tokens between braces are passed over, so a '/' or ':' inside a group does not split the
        // string.
        if (is_group_open()) {
            ++m_group_depth;
            m_token_index += m_token_increment;
            continue;
        }
        if (m_group_depth > 0) {
            if (is_group_close()) {
                --m_group_depth;
            } else {
                m_token_index += m_token_increment;
                continue;
            }
        }
        switch (m_state) {
        case S::init:
            // Finding the ':' shows that there is a protocol. The text is read again from its
            // start, and the protocol state then stops at this same token.
            if (is_protocol_suffix()) {
                rewind_and_set_state(S::protocol);
            }
            break;
        case S::protocol:
            if (is_protocol_suffix()) {
                // Has to come before the state change, which moves the positions that mark the
                // protocol text.
                VELMORA_TRY(compute_protocol_matches_special_scheme());
                ParserState next_state = S::pathname;
                std::size_t skip = 1;
                if (next_is_authority_slashes()) {
                    next_state = S::authority;
                    // Steps over the ':' and both slashes.
                    skip = 3;
                } else if (m_protocol_matches_special_scheme) {
                    // A special scheme has a host even when the slashes are left out.
                    next_state = S::authority;
                }
                change_state(next_state, skip);
            }
            break;
        case S::authority:
            // An '@' shows that the text read so far was credentials, so it is read again as a
            // user name; a path, search or hash before that means it was the host.
            if (is_identity_terminator()) {
                rewind_and_set_state(S::username);
            } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
                rewind_and_set_state(S::hostname);
            }
            break;
        case S::username:
            // A ':' directly before a letter has been tokenized as a group name and is not seen
            // here as the separator.
            if (is_password_prefix()) {
                change_state(S::password, 1);
            } else if (is_identity_terminator()) {
                change_state(S::hostname, 1);
            }
            break;
        case S::password:
            if (is_identity_terminator()) {
                change_state(S::hostname, 1);
            }
            break;
        case S::hostname:
            if (is_ipv6_open()) {
                ++m_hostname_ipv6_bracket_depth;
            } else if (is_ipv6_close()) {
                // Keeps an unmatched ']' from wrapping the unsigned counter around.
                if (m_hostname_ipv6_bracket_depth > 0) {
                    --m_hostname_ipv6_bracket_depth;
                }
            } else if (is_port_prefix() && m_hostname_ipv6_bracket_depth == 0) {
                change_state(S::port, 1);
            } else if (is_pathname_start()) {
                // The slash is part of the pathname, so nothing is skipped. The '?' and '#' marks
                // are not part of their components and are skipped.
                change_state(S::pathname, 0);
            } else if (is_search_prefix()) {
                change_state(S::search, 1);
            } else if (is_hash_prefix()) {
                change_state(S::hash, 1);
            }
            break;
        case S::port:
            if (is_pathname_start()) {
                change_state(S::pathname, 0);
            } else if (is_search_prefix()) {
                change_state(S::search, 1);
            } else if (is_hash_prefix()) {
                change_state(S::hash, 1);
            }
            break;
        case S::pathname:
            if (is_search_prefix()) {
                change_state(S::search, 1);
            } else if (is_hash_prefix()) {
                change_state(S::hash, 1);
            }
            break;
        case S::search:
            if (is_hash_prefix()) {
                change_state(S::hash, 1);
            }
            break;
        // Nothing ends a hash but the end of the string.
        case S::hash:
        case S::done:
            break;
        }
        m_token_index += m_token_increment;
    }
    // A host named without a port means the default port, not any port.
    if (m_result.hostname && !m_result.port) {
        m_result.port = std::string();
    }
    return m_result;
}

} // namespace

// --- Public face ---------------------------------------------------------------------------------

Result<UrlPatternInit> parse_constructor_string(std::string_view input) {
    std::u32string code_points = to_u32(input);
    // The lenient policy lets URL punctuation through as tokens. The tokens own their text, so the
    // code points can be moved once the tokenizer has finished.
    VELMORA_TRY(auto tokens, Tokenizer(code_points, TokenizePolicy::lenient).run());
    return ConstructorStringParser(std::move(code_points), std::move(tokens)).run();
}

namespace {

// The canonical components of one input. Absent parts are empty text, so matching does not deal
// with missing values.
struct MatchInput {
    std::string protocol, username, password, hostname, port, pathname, search, hash;
};

// An address or base that does not parse gives no input, which test() reports as false and exec()
// as no match. The base is kept in a local because the parser takes a pointer to it.
std::optional<MatchInput> input_from_url(std::string_view url_text,
                                         std::optional<std::string_view> base_url) {
    std::optional<Url> base;
    if (base_url) {
        auto parsed = Url::parse(*base_url);
        if (!parsed) {
            return std::nullopt;
        }
        base = std::move(*parsed);
    }
    auto url = Url::parse(url_text, base ? &*base : nullptr);
    if (!url) {
        return std::nullopt;
    }
    return MatchInput{
        url->scheme(), url->username(), url->password(),           url->hostname(),
        url->port(),   url->pathname(), url->query().value_or(""), url->fragment().value_or("")};
}

// Brings a record of components into the same form as a parsed address, with the same outcome when
// a component is refused.
std::optional<MatchInput> input_from_init(const UrlPatternInit& init) {
    auto processed = process_init(init, InitType::url);
    if (!processed) {
        return std::nullopt;
    }
    const auto& p = *processed;
    return MatchInput{p.protocol.value_or(""), p.username.value_or(""), p.password.value_or(""),
                      p.hostname.value_or(""), p.port.value_or(""),     p.pathname.value_or(""),
                      p.search.value_or(""),   p.hash.value_or("")};
}

} // namespace

struct UrlPattern::Impl {
    Component protocol, username, password, hostname, port, pathname, search, hash;

    // With want_groups off a match returns an empty result, which saves copying the inputs and
    // captures.
    std::optional<UrlPatternResult> match(const MatchInput& input, bool want_groups) const;
};

std::optional<UrlPatternResult> UrlPattern::Impl::match(const MatchInput& input,
                                                        bool want_groups) const {
    const Impl& impl = *this;
    const std::array<std::pair<const Component*, const std::string*>, 8> pairs = {{
        {&impl.protocol, &input.protocol},
        {&impl.username, &input.username},
        {&impl.password, &input.password},
        {&impl.hostname, &input.hostname},
        {&impl.port, &input.port},
        {&impl.pathname, &input.pathname},
        {&impl.search, &input.search},
        {&impl.hash, &input.hash},
    }};
    UrlPatternResult result;
    // Must list the components in the same order as pairs above, since one index serves both
    // arrays.
    const std::array<UrlPatternComponentResult*, 8> targets = {
        &result.protocol, &result.username, &result.password, &result.hostname,
        &result.port,     &result.pathname, &result.search,   &result.hash};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [component, value] = pairs[i];
        auto groups = component->match(*value);
        // One component that does not match rules out the whole pattern, so the later ones are not
        // tried.
        if (!groups) {
            return std::nullopt;
        }
        if (!want_groups) {
            continue;
        }
        targets[i]->input = *value;
        for (std::size_t g = 0; g < groups->size() && g < component->group_names.size(); ++g) {
            targets[i]->groups[component->group_names[g]] = std::move((*groups)[g]);
        }
    }
    return result;
}

UrlPattern::UrlPattern(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Copies the compiled components, so the two patterns share no state. A moved-from pattern has no
// Impl and must be given a new value before it is copied or matched.
UrlPattern::UrlPattern(const UrlPattern& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) {}
UrlPattern& UrlPattern::operator=(const UrlPattern& other) {
    if (this != &other) {
        m_impl = std::make_unique<Impl>(*other.m_impl);
    }
    return *this;
}
UrlPattern::UrlPattern(UrlPattern&&) noexcept = default;
UrlPattern& UrlPattern::operator=(UrlPattern&&) noexcept = default;
// Defined at a point where Impl is a complete type, which std::unique_ptr needs in order to
// destroy it.
UrlPattern::~UrlPattern() = default;

// This and the accessors below return the normalised text and not the text passed in: a component
// that was left open reads "*".
const std::string& UrlPattern::protocol() const {
    return m_impl->protocol.pattern_string;
}
const std::string& UrlPattern::username() const {
    return m_impl->username.pattern_string;
}
const std::string& UrlPattern::password() const {
    return m_impl->password.pattern_string;
}
const std::string& UrlPattern::hostname() const {
    return m_impl->hostname.pattern_string;
}
// Empty when the pattern names the default port of its special scheme.
const std::string& UrlPattern::port() const {
    return m_impl->port.pattern_string;
}
const std::string& UrlPattern::pathname() const {
    return m_impl->pathname.pattern_string;
}
const std::string& UrlPattern::search() const {
    return m_impl->search.pattern_string;
}
const std::string& UrlPattern::hash() const {
    return m_impl->hash.pattern_string;
}

Result<UrlPattern> UrlPattern::create(std::string_view input,
                                      std::optional<std::string_view> base_url,
                                      UrlPatternOptions options) {
    VELMORA_TRY(auto init, parse_constructor_string(input));
    // Checked before the base is stored, since without either the pattern would lose the relation
    // to an address that a relative string implies.
    if (!base_url && !init.protocol) {
        return pattern_error("a relative pattern needs a base URL");
    }
    if (base_url) {
        init.base_url = std::string(*base_url);
    }
    return create(init, options);
}

Result<UrlPattern> UrlPattern::create(const UrlPatternInit& init, UrlPatternOptions options) {
    VELMORA_TRY(auto processed, process_init(init, InitType::pattern));
    UrlPatternInit& p = processed;
    // An open component matches anything. After this loop all eight have a value, which the
    // dereferences below rely on.
    for (auto* component : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port,
                            &p.pathname, &p.search, &p.hash}) {
        if (!*component) {
            *component = "*";
        }
    }
    // A parsed URL reports its default port as empty, so the pattern has to as well: "https" with
    // "443" becomes an empty port. The comparison is on the pattern text, so "http{s}?" with "443"
    // is left as it is.
    if (is_special_scheme(*p.protocol)) {
        if (const auto port = default_port(*p.protocol); port && *p.port == std::to_string(*port)) {
            p.port = std::string();
        }
    }
    auto impl = std::make_unique<Impl>();
    const auto compile = [](const std::string& value, const EncodingCallback& encode,
                            const Options& compile_options, Component& target) -> Result<void> {
        // The target is assigned after the component has compiled. On an error create() returns
        // and the unfinished Impl is freed by its unique_ptr.
        VELMORA_TRY(auto component, compile_component(value, encode, compile_options));
        target = std::move(component);
        return success();
    };
    VELMORA_TRY(compile(*p.protocol, canonicalize_protocol, k_default_options, impl->protocol));
    VELMORA_TRY(compile(*p.username, canonicalize_username, k_default_options, impl->username));
    VELMORA_TRY(compile(*p.password, canonicalize_password, k_default_options, impl->password));
    const EncodingCallback hostname_encoding = hostname_pattern_is_ipv6(*p.hostname)
                                                   ? EncodingCallback(canonicalize_ipv6_hostname)
                                                   : EncodingCallback(canonicalize_hostname);
    VELMORA_TRY(compile(*p.hostname, hostname_encoding, k_hostname_options, impl->hostname));
    // The lambda supplies the default argument, which is lost when a function is stored as a
    // callback.
    const EncodingCallback port_encoding = [](const std::string& value) {
        return canonicalize_port(value);
    };
    VELMORA_TRY(compile(*p.port, port_encoding, k_default_options, impl->port));
    Options compile_options = k_default_options;
    // Ignoring case applies to pathname, search and hash; the other components are compiled with
    // the default options.
    compile_options.ignore_case = options.ignore_case;
    // Reads the compiled protocol. If it can match a special scheme the path has segments and
    // ":id" stops at '/', otherwise the path is taken as opaque text without a delimiter.
    if (protocol_component_matches_special_scheme(impl->protocol)) {
        Options path_options = k_pathname_options;
        path_options.ignore_case = options.ignore_case;
        VELMORA_TRY(compile(*p.pathname, canonicalize_pathname, path_options, impl->pathname));
    } else
        VELMORA_TRY(
            compile(*p.pathname, canonicalize_opaque_pathname, compile_options, impl->pathname));
    VELMORA_TRY(compile(*p.search, canonicalize_search, compile_options, impl->search));
    VELMORA_TRY(compile(*p.hash, canonicalize_hash, compile_options, impl->hash));
    return UrlPattern(std::move(impl));
}

// Without captures wanted, an address that does not parse and one that does not match look the
// same to the caller.
bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base_url) const {
    const auto input = input_from_url(url, base_url);
    return input && m_impl->match(*input, false).has_value();
}

bool UrlPattern::test(const UrlPatternInit& input) const {
    const auto processed = input_from_init(input);
    return processed && m_impl->match(*processed, false).has_value();
}

Result<std::optional<UrlPatternResult>>
UrlPattern::exec(std::string_view url, std::optional<std::string_view> base_url) const {
    const auto input = input_from_url(url, base_url);
    if (!input) {
        // Not an error: the result succeeds and holds an empty optional, just as when the pattern
        // does not match.
        return std::optional<UrlPatternResult>();
    }
    return m_impl->match(*input, true);
}

Result<std::optional<UrlPatternResult>> UrlPattern::exec(const UrlPatternInit& input) const {
    const auto processed = input_from_init(input);
    if (!processed) {
        return std::optional<UrlPatternResult>();
    }
    return m_impl->match(*processed, true);
}

// Compiles a pattern that must name its scheme and is otherwise widened: an empty search or hash,
// and a pathname that is missing or just "/", become "*". The port is left as parsed, so a host
// without a port still means the default one.
Result<UrlPattern> compile_remote_url_pattern(std::string_view text) {
    VELMORA_TRY(auto init, parse_constructor_string(text));
    // Without a scheme the pattern would admit every scheme, http included.
    if (!init.protocol || init.protocol->empty()) {
        return pattern_error("a remote pattern needs a scheme: " + std::string(text));
    }
    // Also catches the empty text that the parser fills in for a search skipped before a hash,
    // which would otherwise demand an address without a query.
    if (!init.search || init.search->empty()) {
        init.search = "*";
    }
    if (!init.hash || init.hash->empty()) {
        init.hash = "*";
    }
    // A pattern that names just a host covers its whole tree, whether or not it ends in a slash. A
    // longer path is kept as written.
    if (!init.pathname || init.pathname->empty() || *init.pathname == "/") {
        init.pathname = "*";
    }
    return UrlPattern::create(init);
}

} // namespace velmora::config
