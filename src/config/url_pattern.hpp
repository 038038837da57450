#pragma once

#include "core/result.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

// The dictionary form of a URL pattern or of an input (WHATWG URLPatternInit).
struct UrlPatternInit {
    std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash,
        base_url;
};

struct UrlPatternOptions {
    bool ignore_case = false;
};

struct UrlPatternComponentResult {
    std::string input;
    // A group that did not take part in the match is std::nullopt (undefined in script).
    std::map<std::string, std::optional<std::string>> groups;
};

struct UrlPatternResult {
    UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

// A compiled WHATWG URL Pattern. Compile once and keep it: test() parses the address and then
// compares each component, using plain string comparison for fixed texts and for a fixed text
// around one "*", and a regular expression only for the other shapes.
//
// Regular expression groups run on std::regex (ECMAScript grammar), not on a "v"-flag engine:
// named groups, look-behind, \p{...}, \u{...} and class set operations are refused or read
// differently, and an identity escape such as \m is accepted. A component longer than 2048
// bytes never matches such an expression, because std::regex recurses once per character.
class UrlPattern {
  public:
    static Result<UrlPattern> create(std::string_view input,
                                     std::optional<std::string_view> base_url = std::nullopt,
                                     UrlPatternOptions options = {});
    static Result<UrlPattern> create(const UrlPatternInit& init, UrlPatternOptions options = {});

    // The normalised pattern string of each component.
    const std::string& protocol() const;
    const std::string& username() const;
    const std::string& password() const;
    const std::string& hostname() const;
    const std::string& port() const;
    const std::string& pathname() const;
    const std::string& search() const;
    const std::string& hash() const;

    // A URL that does not parse, or an input that is not valid, gives false and std::nullopt.
    bool test(std::string_view url, std::optional<std::string_view> base_url = std::nullopt) const;
    bool test(const UrlPatternInit& input) const;
    Result<std::optional<UrlPatternResult>>
    exec(std::string_view url, std::optional<std::string_view> base_url = std::nullopt) const;
    Result<std::optional<UrlPatternResult>> exec(const UrlPatternInit& input) const;

    UrlPattern(const UrlPattern&);
    UrlPattern& operator=(const UrlPattern&);
    UrlPattern(UrlPattern&&) noexcept;
    UrlPattern& operator=(UrlPattern&&) noexcept;
    ~UrlPattern();

  private:
    struct Impl;
    explicit UrlPattern(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Splits a constructor string into its components, as the standard's constructor string parser
// does (components the text does not give stay absent).
Result<UrlPatternInit> parse_constructor_string(std::string_view input);

// The access policy's form of a remote pattern: the text's components, with an absent or empty
// search and hash, and an absent, empty or "/" pathname, made "*" before compiling.
Result<UrlPattern> compile_remote_url_pattern(std::string_view text);

} // namespace velmora::config
