#include "update/http_rules.hpp"

#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The proxy and redirect rules both HTTP clients follow, as plain decisions: the same table runs
// in the Linux unit tests and in the Windows build's tests.

namespace velmora::update::detail {
namespace {

using velmora::testing::ScopedEnv;

Target target(const std::string& url) {
    auto parsed = target_of(url);
    EXPECT_TRUE(parsed.ok()) << url;
    return parsed.ok() ? *parsed : Target{};
}

TEST(HttpRulesProxy, reads_a_proxy_variable_with_its_scheme_and_port) {
    struct Case {
        const char* configured;
        const char* uri; // nullptr: refused
        const char* description;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "proxy 127.0.0.1 port 8080"},
        // Without a scheme a proxy is plain http.
        {"proxy.example:3128", "http://proxy.example:3128", "proxy proxy.example port 3128"},
        // A written port stays, even the scheme's usual one.
        {"http://proxy.example:80", "http://proxy.example:80", "proxy proxy.example port 80"},
        {"proxy.example:80", "http://proxy.example:80", "proxy proxy.example port 80"},
        {"https://proxy.example:443", "https://proxy.example:443", "proxy proxy.example port 443"},
        {"http://proxy.example:80/", "http://proxy.example:80", "proxy proxy.example port 80"},
        // An unwritten one is what other tools assume.
        {"http://proxy.example", "http://proxy.example:1080", "proxy proxy.example port 1080"},
        {"proxy.example", "http://proxy.example:1080", "proxy proxy.example port 1080"},
        {"https://proxy.example", "https://proxy.example:443", "proxy proxy.example port 443"},
        {"socks5h://proxy.example", "socks5h://proxy.example:1080",
         "proxy proxy.example port 1080"},
        {"socks5://proxy.example:9050", "socks5://proxy.example:9050",
         "proxy proxy.example port 9050"},
        {"http://[::1]:8080", "http://[::1]:8080", "proxy ::1 port 8080"},
        {"http://[::1]", "http://[::1]:1080", "proxy ::1 port 1080"},
        {"http://user:secret@proxy.example:80", "http://user:secret@proxy.example:80",
         "proxy proxy.example port 80"},
        {"HTTP://Proxy.Example:8080", "http://proxy.example:8080", "proxy proxy.example port 8080"},
        {"ftp://proxy.example:21", nullptr, nullptr},
        {"http://", nullptr, nullptr},
        {"http://proxy.example:99999", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        auto proxy = parse_proxy(c.configured);
        if (c.uri == nullptr) {
            ASSERT_FALSE(proxy.ok()) << proxy->uri();
            EXPECT_NE(proxy.error().message.find(c.configured), std::string::npos)
                << proxy.error().message;
            continue;
        }
        ASSERT_TRUE(proxy.ok()) << proxy.error().message;
        EXPECT_EQ(proxy->uri(), c.uri);
        EXPECT_EQ(proxy->description(), c.description);
        EXPECT_EQ(proxy->written, c.configured);
    }
}

TEST(HttpRulesProxy, no_proxy_leaves_the_hosts_it_names_alone) {
    struct Case {
        const char* no_proxy;
        const char* url;
        bool bypassed;
    };
    const std::vector<Case> cases = {
        {"", "https://updates.example.org/", false},
        {"*", "https://updates.example.org/", true},
        {" * ", "https://updates.example.org/", true},
        {"updates.example.org", "https://updates.example.org/", true},
        {"UPDATES.Example.org", "https://updates.example.org/", true},
        // A name covers the names below it, with or without a leading dot or "*.".
        {"example.org", "https://updates.example.org/", true},
        {".example.org", "https://updates.example.org/", true},
        {"*.example.org", "https://updates.example.org/", true},
        {".example.org", "https://example.org/", true},
        {"example.org", "https://badexample.org/", false},
        {"other.org, example.org", "https://updates.example.org/", true},
        {"other.org,,example.net", "https://updates.example.org/", false},
        // Addresses match themselves, in any of their spellings, or a range.
        {"127.0.0.1", "https://127.0.0.1:8443/", true},
        {"127.0.0.1", "https://127.0.0.2:8443/", false},
        {"0.0.1", "https://127.0.0.1/", false},
        {"127.0.0.0/8", "https://127.0.0.2/", true},
        {"10.0.0.0/8", "https://127.0.0.2/", false},
        {"192.168.1.0/23", "https://192.168.0.7/", true},
        {"192.168.2.0/23", "https://192.168.1.7/", false},
        {"::1", "https://[::1]/", true},
        {"[0:0::1]", "https://[::1]/", true},
        {"fe80::/10", "https://[fe80::1:2]/", true},
        {"fe80::/10", "https://[fec0::1]/", false},
        {"127.0.0.0/8", "https://[::1]/", false},
        // With a port, the port has to match as well (the scheme's own when none is written).
        {"updates.example.org:8443", "https://updates.example.org:8443/", true},
        {"updates.example.org:8443", "https://updates.example.org/", false},
        {"updates.example.org:443", "https://updates.example.org/", true},
        {"[::1]:8443", "https://[::1]:8443/", true},
        {"[::1]:8443", "https://[::1]:8444/", false},
        {"updates.example.org:", "https://updates.example.org/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("no_proxy=") + c.no_proxy + " " + c.url);
        EXPECT_EQ(bypasses_proxy(c.no_proxy, target(c.url)), c.bypassed);
    }
}

TEST(HttpRulesProxy, each_scheme_takes_its_own_variable_then_all_proxy) {
    using Kind = ProxyRoute::Kind;
    struct Case {
        ProxySettings settings;
        const char* url;
        Kind kind;
        const char* proxy; // the proxy's uri for Kind::proxy
    };
    const std::vector<Case> cases = {
        {{}, "https://updates.example.org/", Kind::unset, nullptr},
        {{"https-proxy:8443", "", "", ""},
         "https://updates.example.org/",
         Kind::proxy,
         "http://https-proxy:8443"},
        // An https proxy setting says nothing about plain http requests.
        {{"https-proxy:8443", "", "", ""}, "http://updates.example.org/", Kind::unset, nullptr},
        {{"", "http-proxy:80", "", ""},
         "http://updates.example.org/",
         Kind::proxy,
         "http://http-proxy:80"},
        {{"", "http-proxy:80", "", ""}, "https://updates.example.org/", Kind::unset, nullptr},
        {{"", "", "socks5://all-proxy", ""},
         "https://updates.example.org/",
         Kind::proxy,
         "socks5://all-proxy:1080"},
        {{"", "", "all-proxy:3128", ""},
         "http://updates.example.org/",
         Kind::proxy,
         "http://all-proxy:3128"},
        {{"https-proxy:8443", "", "all-proxy:3128", ""},
         "https://updates.example.org/",
         Kind::proxy,
         "http://https-proxy:8443"},
        {{"https-proxy:8443", "", "all-proxy:3128", ""},
         "http://updates.example.org/",
         Kind::proxy,
         "http://all-proxy:3128"},
        // no_proxy wins over every variable, and asks for a direct connection even when no
        // proxy is named.
        {{"https-proxy:8443", "", "all-proxy:3128", "example.org"},
         "https://updates.example.org/",
         Kind::direct,
         nullptr},
        {{"", "", "", "example.org"}, "https://updates.example.org/", Kind::direct, nullptr},
        {{"https-proxy:8443", "", "", "example.net"},
         "https://updates.example.org/",
         Kind::proxy,
         "http://https-proxy:8443"},
        // A proxy that cannot be used is an error only for the requests it applies to.
        {{"ftp://https-proxy", "", "", ""}, "https://updates.example.org/", Kind::proxy, nullptr},
        {{"ftp://https-proxy", "", "", ""}, "http://updates.example.org/", Kind::unset, nullptr},
        {{"ftp://https-proxy", "", "", "*"}, "https://updates.example.org/", Kind::direct, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " https=" + c.settings.https +
                     " http=" + c.settings.http + " all=" + c.settings.all +
                     " no_proxy=" + c.settings.no_proxy);
        auto route = route_for(c.settings, target(c.url));
        if (c.kind == Kind::proxy && c.proxy == nullptr) {
            ASSERT_FALSE(route.ok());
            EXPECT_EQ(route.error().message, "Unsupported proxy scheme for 'ftp://https-proxy'");
            continue;
        }
        ASSERT_TRUE(route.ok()) << route.error().message;
        EXPECT_EQ(route->kind, c.kind);
        if (c.kind == Kind::proxy) {
            EXPECT_EQ(route->proxy.uri(), c.proxy);
        }
    }
}

// Windows keeps one variable per name whatever its case: there, HTTP_PROXY is http_proxy.
#ifdef _WIN32
constexpr bool kNamesIgnoreCase = true;
#else
constexpr bool kNamesIgnoreCase = false;
#endif

TEST(HttpRulesProxy, reads_the_variables_in_either_case_except_plain_http) {
    struct Case {
        const char* name;
        std::string ProxySettings::*field; // nullptr: ignored
    };
    const std::vector<Case> cases = {
        {"https_proxy", &ProxySettings::https},
        {"HTTPS_PROXY", &ProxySettings::https},
        {"http_proxy", &ProxySettings::http},
        {"HTTP_PROXY", kNamesIgnoreCase ? &ProxySettings::http : nullptr},
        {"all_proxy", &ProxySettings::all},
        {"ALL_PROXY", &ProxySettings::all},
        {"no_proxy", &ProxySettings::no_proxy},
        {"NO_PROXY", &ProxySettings::no_proxy},
    };
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    for (const auto& c : cases)
        cleared.push_back(std::make_unique<ScopedEnv>(c.name, nullptr));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv set(c.name, "proxy.example:3128");
        const ProxySettings read = ProxySettings::from_environment();
        for (auto field : {&ProxySettings::https, &ProxySettings::http, &ProxySettings::all,
                           &ProxySettings::no_proxy})
            EXPECT_EQ(read.*field, field == c.field ? "proxy.example:3128" : "");
    }
    if (kNamesIgnoreCase)
        return;
    // The lower-case name comes first; an empty value counts as unset.
    ScopedEnv lower("https_proxy", "lower:1");
    ScopedEnv upper("HTTPS_PROXY", "upper:2");
    EXPECT_EQ(ProxySettings::from_environment().https, "lower:1");
    lower.set("");
    EXPECT_EQ(ProxySettings::from_environment().https, "upper:2");
}

TEST(HttpRulesRedirect, follows_redirects_up_to_the_limit_and_never_down_to_plain_http) {
    struct Case {
        const char* start;
        std::vector<const char*> locations;
        const char* last; // the hop reached, or nullptr when the last location is refused
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"https://a.example/one", {"/two"}, "https://a.example/two", nullptr},
        {"https://a.example/one/", {"two?x=1#part"}, "https://a.example/one/two?x=1", nullptr},
        {"https://a.example/", {"https://b.example:8443/p"}, "https://b.example:8443/p", nullptr},
        {"http://a.example/", {"https://a.example/"}, "https://a.example/", nullptr},
        {"http://a.example/", {"http://b.example/"}, "http://b.example/", nullptr},
        {"https://a.example/",
         {"http://a.example/plain"},
         nullptr,
         "A redirect to the plain http address http://a.example/plain was refused: redirects "
         "from https to http are disabled"},
        // Once https, a request never goes back to plain http, even through another hop.
        {"https://a.example/",
         {"https://b.example/", "//c.example/x"},
         "https://c.example/x",
         nullptr},
        {"https://a.example/",
         {"https://b.example/", "http://c.example/"},
         nullptr,
         "A redirect to the plain http address http://c.example/ was refused: redirects from "
         "https to http are disabled"},
        {"https://a.example/", {"ftp://a.example/file"}, nullptr, "Protocol \"ftp\" not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        auto first = target_of(c.start);
        ASSERT_TRUE(first.ok()) << first.error().message;
        RedirectChain hops(*first);
        Result<void> followed = success();
        for (const char* location : c.locations) {
            followed = hops.follow(location);
            if (!followed)
                break;
        }
        if (c.last != nullptr) {
            ASSERT_TRUE(followed.ok()) << followed.error().message;
            EXPECT_EQ(hops.target().url, c.last);
        } else {
            ASSERT_FALSE(followed.ok());
            EXPECT_EQ(followed.error().message, c.refusal);
        }
    }

    // The limit counts the redirects followed: the one past it is refused.
    RedirectChain hops(target("https://a.example/0"));
    for (long i = 1; i <= kMaxRedirects; ++i)
        ASSERT_TRUE(hops.follow("/" + std::to_string(i)).ok()) << i;
    auto refused = hops.follow("/beyond");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    EXPECT_EQ(hops.target().url, "https://a.example/" + std::to_string(kMaxRedirects));
}

} // namespace
} // namespace velmora::update::detail
