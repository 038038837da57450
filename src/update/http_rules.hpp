#pragma once

// The rules an update request follows whatever library moves its bytes: which proxy each hop
// goes through, as the proxy variables of the environment say, and which redirects it follows.
// Both HTTP clients carry these decisions out; neither makes one of its own. Internal to the
// update component.

#include "core/result.hpp"
#include "update/http_client_limits.hpp"

#include <string>
#include <string_view>

namespace velmora::update::detail {

// A proxy as a proxy variable names it.
struct Proxy {
    std::string written; // the variable's value, for messages
    std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
    std::string username;
    std::string password;
    std::string host; // without the brackets of an IPv6 literal
    int port = 0;

    // "proxy.example:3128", "[::1]:8080"
    std::string authority() const;
    // "http://user:secret@proxy.example:3128"
    std::string uri() const;
    // "proxy 127.0.0.1 port 8080", as messages name it
    std::string description() const;
};

// A proxy variable's value. A missing scheme is http; a missing port is the one other tools
// assume for the scheme (1080 for http and SOCKS, as libcurl does, 443 for https). A port that
// is written is kept, even when it is the scheme's usual one ("http://proxy:80" stays on 80).
Result<Proxy> parse_proxy(const std::string& configured);

// Whether a no_proxy list leaves `target` alone: "*" does for every host; otherwise its
// comma-separated entries are host names (a leading "." or "*." is allowed, and each matches
// the name and every name below it), IP addresses, address ranges ("10.0.0.0/8", "fe80::/10"),
// any of them with a port ("example.org:8443", "[::1]:443") that then has to match as well.
bool bypasses_proxy(std::string_view no_proxy, const Target& target);

// The proxy variables as libcurl and most tools read them, once per request so that every hop
// goes by the same values: plain http only from the lower-case name (a CGI program's
// HTTP_PROXY can be set by a request header), the others in either case, lower case first.
struct ProxySettings {
    std::string https;    // https_proxy, HTTPS_PROXY
    std::string http;     // http_proxy
    std::string all;      // all_proxy, ALL_PROXY: for either scheme when its own is unset
    std::string no_proxy; // no_proxy, NO_PROXY

    static ProxySettings from_environment();
};

// How one hop reaches its server.
struct ProxyRoute {
    enum class Kind {
        unset,  // the environment names no proxy for it: the platform's own settings decide
        direct, // no_proxy leaves the host alone
        proxy,  // through `proxy`
    };
    Kind kind = Kind::unset;
    Proxy proxy;
};

// An error when the variable that applies does not name a usable proxy.
Result<ProxyRoute> route_for(const ProxySettings& settings, const Target& target);

// The statuses whose Location is followed.
bool is_redirect(long status);

// The hops of one request: the first, then one per redirect followed. At most kMaxRedirects are
// followed, and none from a request that began on https to plain http, where anyone on the path
// could answer in the server's name.
class RedirectChain {
  public:
    explicit RedirectChain(Target first)
        : m_target(std::move(first)), m_secure_start(m_target.secure) {}

    const Target& target() const { return m_target; }

    // Moves on to the hop a redirect's Location names (relative to the current hop), or says
    // why it is not followed.
    Result<void> follow(std::string_view location);

  private:
    Target m_target;
    bool m_secure_start;
    long m_followed = 0;
};

} // namespace velmora::update::detail
