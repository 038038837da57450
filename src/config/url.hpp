#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config {

// Where the parser starts when it runs over an existing record instead of a whole address. The URL
// setters and URL pattern canonicalisation start inside the machine, so only those states are
// named.
enum class UrlParseState {
    scheme_start,
    hostname,
    port,
    path_start,
    opaque_path,
    query,
    fragment,
};

// A parsed address following the WHATWG URL standard. Host mapping is limited to ASCII lower-casing
// and Punycode for non-ASCII labels: the full UTS-46 tables are not carried.
class Url {
  public:
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    // The record of a new, empty URL (scheme "", no host, empty path).
    Url() = default;

    std::string href() const;
    std::string origin() const;
    std::string protocol() const;
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    std::string host() const;
    std::string hostname() const;
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;

    const std::string& scheme() const { return m_scheme; }
    bool has_opaque_path() const { return m_opaque_path; }
    // The serialised host, absent when the URL has none.
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }

    // Record edits used by the setters and by URL pattern canonicalisation.
    void set_scheme_raw(std::string scheme) { m_scheme = std::move(scheme); }
    void set_username(std::string_view value);
    void set_password(std::string_view value);
    void clear_path();
    void set_opaque_path_empty();
    void set_query_raw(std::optional<std::string> query) { m_query = std::move(query); }
    void set_fragment_raw(std::optional<std::string> fragment) { m_fragment = std::move(fragment); }

    // Runs the parser over this record from the given state, as the URL setters do.
    Result<void> parse_with_state_override(std::string_view input, UrlParseState state);

    friend class UrlParser;

  private:
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::vector<std::string> m_path;
    std::string m_opaque_path_text;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// True for "ftp", "file", "http", "https", "ws" and "wss".
bool is_special_scheme(std::string_view scheme);
// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// RFC 3492 Punycode encoding of one label of code points (without the "xn--" prefix).
Result<std::string> punycode_encode(std::u32string_view label);
// RFC 3492 decoding; an error when the text is not valid Punycode.
Result<std::u32string> punycode_decode(std::string_view text);

// UTF-8 helpers shared with URL patterns. Invalid sequences decode to U+FFFD.
std::u32string utf8_to_code_points(std::string_view text);
std::string code_points_to_utf8(std::u32string_view text);

} // namespace velmora::config
