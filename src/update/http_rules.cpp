#include "update/http_rules.hpp"

#include "config/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <vector>

namespace velmora::update::detail {
namespace {

std::string first_of(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            return value;
    }
    return {};
}

std::optional<int> whole_number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

std::string without_brackets(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// A host as a request's target holds it: lower case, an IP address in its one canonical form,
// without brackets. Nothing for what no URL could carry as its host.
std::optional<std::string> canonical_host(std::string_view host) {
    const bool ipv6 = host.find(':') != std::string_view::npos;
    const std::string written(host);
    auto parsed = config::Url::parse("http://" + (ipv6 ? "[" + written + "]" : written) + "/");
    if (!parsed || parsed->hostname().empty())
        return std::nullopt;
    return without_brackets(parsed->hostname());
}

// The bytes of an IP address in its canonical form, or nothing for a host name.
std::optional<std::vector<std::uint8_t>> address_bytes(const std::string& host) {
    std::vector<std::uint8_t> bytes;
    if (host.find(':') == std::string::npos) {
        std::size_t start = 0;
        while (start <= host.size() && bytes.size() < 5) {
            const std::size_t dot = std::min(host.find('.', start), host.size());
            const auto part = whole_number(std::string_view(host).substr(start, dot - start));
            if (!part || *part > 255)
                return std::nullopt;
            bytes.push_back(static_cast<std::uint8_t>(*part));
            start = dot + 1;
        }
        return bytes.size() == 4 ? std::optional(bytes) : std::nullopt;
    }
    // Hexadecimal pieces, with at most one run of zero pieces written as "::".
    const auto pieces_of = [](std::string_view text, std::vector<std::uint16_t>& out) {
        std::size_t start = 0;
        while (!text.empty() && start <= text.size()) {
            const std::size_t colon = std::min(text.find(':', start), text.size());
            const std::string_view piece = text.substr(start, colon - start);
            unsigned value = 0;
            const auto [end, error] =
                std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
            if (piece.empty() || piece.size() > 4 || error != std::errc() ||
                end != piece.data() + piece.size())
                return false;
            out.push_back(static_cast<std::uint16_t>(value));
            start = colon + 1;
        }
        return true;
    };
    const std::size_t gap = host.find("::");
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    const std::string_view text(host);
    if (!pieces_of(gap == std::string::npos ? text : text.substr(0, gap), head) ||
        (gap != std::string::npos && !pieces_of(text.substr(gap + 2), tail)))
        return std::nullopt;
    const std::size_t written = head.size() + tail.size();
    if (gap == std::string::npos ? written != 8 : written > 7)
        return std::nullopt;
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
    for (const std::uint16_t piece : head) {
        bytes.push_back(static_cast<std::uint8_t>(piece >> 8));
        bytes.push_back(static_cast<std::uint8_t>(piece & 0xff));
    }
    return bytes;
}

bool in_range(const std::vector<std::uint8_t>& address, const std::vector<std::uint8_t>& base,
              int prefix) {
    if (address.size() != base.size() || prefix > static_cast<int>(base.size()) * 8)
        return false;
    for (int bit = 0; bit < prefix; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if ((address[bit / 8] & mask) != (base[bit / 8] & mask))
            return false;
    }
    return true;
}

bool entry_matches(std::string_view entry, const Target& target) {
    std::string_view name = entry;
    std::optional<int> port;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':') || !(port = whole_number(rest.substr(1))))
                return false;
        }
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        const std::size_t colon = name.find(':');
        if (!(port = whole_number(name.substr(colon + 1))))
            return false;
        name = name.substr(0, colon);
    }
    if (port && *port != target.port)
        return false;
    std::optional<int> prefix;
    if (const std::size_t slash = name.find('/'); slash != std::string_view::npos) {
        if (!(prefix = whole_number(name.substr(slash + 1))))
            return false;
        name = name.substr(0, slash);
    }
    if (name.starts_with("*."))
        name.remove_prefix(2);
    else if (name.starts_with('.'))
        name.remove_prefix(1);
    const auto host = canonical_host(name);
    if (!host)
        return false;
    if (const auto base = address_bytes(*host)) {
        if (!prefix)
            return *host == target.host;
        const auto address = address_bytes(target.host);
        return address && in_range(*address, *base, *prefix);
    }
    if (prefix)
        return false;
    return target.host == *host ||
           (target.host.size() > host->size() && target.host.ends_with("." + *host));
}

} // namespace

std::string Proxy::authority() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Proxy::uri() const {
    std::string userinfo;
    if (!username.empty() || !password.empty())
        userinfo = username + (password.empty() ? std::string() : ":" + password) + "@";
    return scheme + "://" + userinfo + authority();
}

std::string Proxy::description() const {
    return "proxy " + host + " port " + std::to_string(port);
}

Result<Proxy> parse_proxy(const std::string& configured) {
    const std::string with_scheme =
        configured.find("://") == std::string::npos ? "http://" + configured : configured;
    auto parsed = config::Url::parse(with_scheme);
    if (!parsed || parsed->hostname().empty())
        return make_error("Unsupported proxy syntax in '" + configured + "'");
    Proxy proxy;
    proxy.written = configured;
    proxy.scheme = parsed->scheme();
    constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                          "socks4a", "socks5", "socks5h"};
    if (std::find(kSchemes.begin(), kSchemes.end(), proxy.scheme) == kSchemes.end())
        return make_error("Unsupported proxy scheme for '" + configured + "'");
    proxy.username = parsed->username();
    proxy.password = parsed->password();
    proxy.host = without_brackets(parsed->hostname());

    // The URL parser drops a port that is its scheme's default ("http://proxy:80"), so whether
    // one was written is read from the text itself.
    const std::size_t authority_start = with_scheme.find("://") + 3;
    std::string authority = with_scheme.substr(
        authority_start, with_scheme.find_first_of("/?#", authority_start) - authority_start);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    const std::size_t colon = authority.rfind(':');
    const bool port_written = colon != std::string::npos &&
                              authority.find(']', colon) == std::string::npos &&
                              colon + 1 < authority.size();
    if (!parsed->port().empty())
        proxy.port = std::stoi(parsed->port());
    else if (port_written)
        proxy.port = config::default_port(proxy.scheme).value_or(0);
    else
        proxy.port = proxy.scheme == "https" ? 443 : 1080;
    return proxy;
}

bool bypasses_proxy(std::string_view no_proxy, const Target& target) {
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
        const std::string entry = trim_http_whitespace(no_proxy.substr(start, comma - start));
        start = comma + 1;
        if (entry == "*" || (!entry.empty() && entry_matches(entry, target)))
            return true;
    }
    return false;
}

ProxySettings ProxySettings::from_environment() {
    ProxySettings settings;
    settings.https = first_of({"https_proxy", "HTTPS_PROXY"});
    settings.http = first_of({"http_proxy"});
    settings.all = first_of({"all_proxy", "ALL_PROXY"});
    settings.no_proxy = first_of({"no_proxy", "NO_PROXY"});
    return settings;
}

Result<ProxyRoute> route_for(const ProxySettings& settings, const Target& target) {
    ProxyRoute route;
    if (bypasses_proxy(settings.no_proxy, target)) {
        route.kind = ProxyRoute::Kind::direct;
        return route;
    }
    const std::string& own = target.secure ? settings.https : settings.http;
    const std::string& configured = own.empty() ? settings.all : own;
    if (configured.empty())
        return route;
    VELMORA_TRY(route.proxy, parse_proxy(configured));
    route.kind = ProxyRoute::Kind::proxy;
    return route;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<void> RedirectChain::follow(std::string_view location) {
    if (m_followed >= kMaxRedirects)
        return make_error("Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    const auto base = config::Url::parse(m_target.url);
    VELMORA_TRY(auto next, target_of(std::string(location), base ? &*base : nullptr));
    if (m_secure_start && !next.secure)
        return make_error("A redirect to the plain http address " + next.url +
                          " was refused: redirects from https to http are disabled");
    m_target = std::move(next);
    ++m_followed;
    return success();
}

} // namespace velmora::update::detail
