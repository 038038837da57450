/*
 * Runs http_get_streaming against loopback servers and checks what its two handlers receive and
 * what its result says. fetch() does the common part: its head handler stores each head and
 * decides on the body, its chunk handler gathers the bytes, and the test reads all of it from a
 * Fetched. A status such as 404 counts as a completed transfer, while a broken connection, a limit
 * or an untrusted certificate gives an error. Misbehaviour is chosen with set_modes before the
 * request; the certificate tests start servers of their own.
 */
#include "update/http_client.hpp"

#include "loopback_update_server.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace velmora::update {
namespace {

using testing::LoopbackUpdateServer;
using testing::TempFolder;

// Holds what one request produced. status starts as an error, so a request that never ran cannot
// pass for a success, and heads is a list so that tests can count how often the head handler was
// called.
struct Fetched {
    Result<long> status = make_error("not run");
    std::vector<HttpResponseHead> heads;
    std::string body;
};

Fetched fetch(const std::string& url, bool want_body = true,
              HttpOptions options = testing::demo_http_options()) {
    Fetched out;
    // Both handlers write into out, which is read only after this call has returned. The head
    // handler's answer is want_body: false declines the body.
    out.status = http_get_streaming(
        url, options,
        [&](const HttpResponseHead& head) {
            out.heads.push_back(head);
            return want_body;
        },
        [&](std::span<const unsigned char> chunk) -> Result<void> {
            out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return success();
        });
    return out;
}

// GoogleTest builds a new fixture for each test, so modes and the request log start fresh.
// m_updates is declared before m_server and is therefore destroyed after it.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_updates.write("package.run", std::string(200000, 'p'));
        m_server = std::make_unique<LoopbackUpdateServer>(m_updates.path());
        ASSERT_TRUE(m_server->running());
    }

    TempFolder m_updates;
    std::unique_ptr<LoopbackUpdateServer> m_server;
};

TEST_F(HttpClientTest, streams_the_body_after_one_head_with_its_content_length) {
    auto got = fetch(m_server->origin() + "/updates/package.run");
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    EXPECT_EQ(*got.status, 200);
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].status, 200);
    // content_length is the header's text and declared_length is a number; the two agree here
    // because the length is sent and also used by the transfer.
    EXPECT_EQ(got.heads[0].content_length, "200000");
    EXPECT_EQ(got.heads[0].declared_length, 200000u);
    EXPECT_EQ(got.body, std::string(200000, 'p'));
}

TEST_F(HttpClientTest, gives_the_head_of_an_empty_answer_and_no_content_length_when_chunked) {
    auto missing = fetch(m_server->origin() + "/updates/none.run");
    // A 404 is still a completed transfer: the result is ok and holds the status, and the caller
    // judges it.
    ASSERT_TRUE(missing.status.ok());
    EXPECT_EQ(*missing.status, 404);
    ASSERT_EQ(missing.heads.size(), 1u);

    m_server->set_modes("", "chunked");
    auto chunked = fetch(m_server->origin() + "/updates/package.run");
    ASSERT_TRUE(chunked.status.ok()) << chunked.status.error().message;
    ASSERT_EQ(chunked.heads.size(), 1u);
    EXPECT_FALSE(chunked.heads[0].content_length.has_value());
    EXPECT_FALSE(chunked.heads[0].declared_length.has_value());
    EXPECT_EQ(chunked.body.size(), 200000u);
}

TEST_F(HttpClientTest, hands_over_a_head_that_arrived_before_the_connection_dropped) {
    // The transfer fails before any body byte, but the head must have been handed over by then, so
    // a caller can still see the 200.
    m_server->set_modes("", "headdrop");
    auto got = fetch(m_server->origin() + "/updates/package.run");
    ASSERT_FALSE(got.status.ok());
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].status, 200);
    EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpClientTest, skips_the_body_when_the_head_handler_declines_it) {
    // Declining the body is not a failure: the result stays ok and keeps the status.
    auto got = fetch(m_server->origin() + "/updates/package.run", false);
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    EXPECT_EQ(*got.status, 200);
    EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpClientTest, stops_with_the_chunk_handler_error) {
    // The chunk handler in fetch() always succeeds, so this test calls the client directly. The
    // handler's own error must come back unchanged, not a general message about an aborted
    // transfer.
    auto status = http_get_streaming(
        m_server->origin() + "/updates/package.run", testing::demo_http_options(),
        [](const HttpResponseHead&) { return true; },
        [](std::span<const unsigned char>) -> Result<void> { return make_error("disk full"); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "disk full");
}

TEST_F(HttpClientTest, follows_redirects_and_reports_the_final_head) {
    auto got = fetch(m_server->origin() + "/test/update/redirect?to=" + m_server->origin() +
                     "/updates/package.run");
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    EXPECT_EQ(*got.status, 200);
    // One head only: the redirect's own head is not passed to the handler.
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].content_length, "200000");
}

TEST_F(HttpClientTest, refuses_a_redirect_from_https_to_plain_http) {
    auto got = fetch(m_server->origin() + "/test/update/redirect?to=http://127.0.0.1:" +
                     std::to_string(m_server->port()) + "/updates/package.run");
    ASSERT_FALSE(got.status.ok());
    // Refused before any connection: following it would have failed differently, on TLS.
    EXPECT_NE(got.status.error().message.find("disabled"), std::string::npos)
        << got.status.error().message;
    EXPECT_TRUE(got.heads.empty());
}

TEST_F(HttpClientTest, trusts_the_extra_certificate_in_addition_to_the_system_store) {
    HttpOptions garbage_extra = testing::demo_http_options();
    garbage_extra.extra_ca_pem =
        "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    // Both requests go to the same server and differ only in the extra certificate, so the refusal
    // comes from the unusable PEM text.
    auto refused = fetch(m_server->origin() + "/updates/package.run", true, garbage_extra);
    ASSERT_FALSE(refused.status.ok());
    auto trusted = fetch(m_server->origin() + "/updates/package.run");
    EXPECT_TRUE(trusted.status.ok());
}

TEST_F(HttpClientTest, sends_its_user_agent_and_the_caller_headers) {
    HttpOptions options = testing::demo_http_options();
    options.headers.emplace_back("Accept", "application/json");
    options.headers.emplace_back("X-Velmora-Probe", "1");
    auto got = fetch(m_server->origin() + "/updates/package.run", false, options);
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    const auto log = m_server->requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& headers = log[0]["headers"];
    // Header names have no fixed case, so the lookup compares them in lower case and name must be
    // given that way. A missing header gives a text that a failed expectation can print, in place
    // of an empty string.
    const auto header = [&](const std::string& name) {
        for (const auto& [key, value] : headers.items()) {
            std::string lower = key;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower == name)
                return value.get<std::string>();
        }
        return std::string("(absent)");
    };
    EXPECT_EQ(header("user-agent"), "velmora-updater-test/2.0.1");
    EXPECT_EQ(header("accept"), "application/json");
    EXPECT_EQ(header("x-velmora-probe"), "1");
    // No compressed coding is asked for, so bodies arrive as the server stores them.
    const std::string encoding = header("accept-encoding");
    EXPECT_TRUE(encoding == "(absent)" || encoding == "identity") << encoding;
}

TEST_F(HttpClientTest, follows_up_to_the_redirect_limit_and_no_further) {
    const std::string target = m_server->origin() + "/updates/package.run";
    // The limit is inclusive: kMaxRedirects hops still reach the package, one more fails.
    auto within = fetch(m_server->origin() +
                        "/test/update/hops?n=" + std::to_string(kMaxRedirects) + "&to=" + target);
    ASSERT_TRUE(within.status.ok()) << within.status.error().message;
    EXPECT_EQ(*within.status, 200);
    EXPECT_EQ(within.body.size(), 200000u);

    auto beyond =
        fetch(m_server->origin() + "/test/update/hops?n=" + std::to_string(kMaxRedirects + 1) +
              "&to=" + target);
    ASSERT_FALSE(beyond.status.ok());
    EXPECT_TRUE(beyond.body.empty());
    // The check leaves open whether the handler has seen a redirect's head by the time the limit
    // acts; what it must not see is the 200 of the package.
    for (const auto& head : beyond.heads)
        EXPECT_NE(head.status, 200);
}

TEST_F(HttpClientTest, hostile_transfers_end_with_their_limit_and_keep_the_head) {
    struct Case {
        std::string mode;
        std::function<void(HttpOptions&)> limit;
        // Empty: any text; the failure belongs to the connection, not to a limit of ours.
        std::string message;
    };
    using std::chrono::milliseconds;
    // With a floor of 1024 bytes per second a window of 600 ms needs about 614 bytes, which
    // neither the trickle nor silence supplies. The third case uses the same trickle but sets only
    // the time limit, so there 700 ms end the transfer.
    const std::vector<Case> cases = {
        {"trickle",
         [](HttpOptions& options) {
             options.min_average_rate = 1024;
             options.rate_window = milliseconds(600);
         },
         slow_transfer_message(1024, milliseconds(600))},
        {"endless", [](HttpOptions& options) { options.undeclared_body_ceiling = 1 << 20; },
         body_ceiling_message(1 << 20)},
        {"trickle", [](HttpOptions& options) { options.time_limit = milliseconds(700); },
         time_limit_message(milliseconds(700))},
        {"stall", [](HttpOptions& options) { options.stall_time = milliseconds(1000); }, ""},
        // A silent connection breaks the rate floor and the time limit too, not only a slow one.
        {"stall",
         [](HttpOptions& options) {
             options.min_average_rate = 1024;
             options.rate_window = milliseconds(600);
         },
         slow_transfer_message(1024, milliseconds(600))},
        {"drop", [](HttpOptions&) {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.message);
        m_server->set_modes("", c.mode, 60);
        HttpOptions options = testing::demo_http_options();
        c.limit(options);
        auto got = fetch(m_server->origin() + "/updates/package.run", true, options);
        m_server->reset();
        ASSERT_FALSE(got.status.ok());
        if (!c.message.empty()) {
            EXPECT_EQ(got.status.error().message, c.message);
        }
        EXPECT_FALSE(got.status.error().message.empty());
        // Every one of these answers began with a whole head.
        ASSERT_EQ(got.heads.size(), 1u);
        EXPECT_EQ(got.heads[0].status, 200);
    }
}

TEST_F(HttpClientTest, a_server_that_never_answers_ends_at_the_time_limit_without_a_head) {
    m_server->set_modes("", "hang", 60);
    HttpOptions options = testing::demo_http_options();
    // The time limit also covers the wait for the head: here nothing arrives that could set off a
    // handler.
    options.time_limit = std::chrono::milliseconds(700);
    auto got = fetch(m_server->origin() + "/updates/package.run", true, options);
    m_server->reset();
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error().message, time_limit_message(std::chrono::milliseconds(700)));
    EXPECT_TRUE(got.heads.empty());
}

TEST_F(HttpClientTest, never_reads_past_a_length_it_cannot_hold) {
    m_server->set_modes("", "huge");
    auto got = fetch(m_server->origin() + "/updates/package.run");
    ASSERT_FALSE(got.status.ok());
    // An error alone would not be enough: body bytes handed over before it would already be with
    // the caller.
    EXPECT_TRUE(got.body.empty());
}

TEST(HttpClient, names_the_failure_of_a_refused_connection) {
    // No fixture is needed, as the request is meant to be refused on port 1. The message has to
    // name the address, so that a reader can tell which connection failed.
    auto got = fetch("https://127.0.0.1:1/api/public/desktop-update");
    ASSERT_FALSE(got.status.ok());
    EXPECT_NE(got.status.error().message.find("127.0.0.1"), std::string::npos)
        << got.status.error().message;
    EXPECT_TRUE(got.heads.empty());
}

TEST(HttpClient, refuses_schemes_other_than_http_and_https) {
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        auto got = fetch(url);
        EXPECT_FALSE(got.status.ok()) << url;
        // The file URL needs no network and could deliver a body at once if its scheme were let
        // through, so the body is checked too.
        EXPECT_TRUE(got.body.empty()) << url;
    }
}

// Certificates: the system's trust store, the one extra certificate a demo build carries, and
// the dangerous settings that loosen the checks one at a time.
class HttpClientCertificateTest : public testing::CertificateSuite {
  protected:
    // Only the package is prepared here; each test starts its own servers, since they differ in
    // address and certificate.
    void SetUp() override { m_updates.write("package.run", "package"); }
};

TEST_F(HttpClientCertificateTest, refuses_a_certificate_nobody_vouches_for_before_any_head) {
    // The demo certificate is in no system store; nor is a stranger's.
    LoopbackUpdateServer demo(m_updates.path());
    HttpOptions plain = testing::demo_http_options();
    // Without the extra certificate only the system store is left to trust. No head may arrive,
    // because the certificate is checked in the TLS handshake, before any HTTP.
    plain.extra_ca_pem.clear();
    auto untrusted = fetch(demo.origin() + "/updates/package.run", true, plain);
    ASSERT_FALSE(untrusted.status.ok());
    EXPECT_TRUE(untrusted.heads.empty());

    // The extra certificate vouches for the demo server only, not for every unknown issuer.
    LoopbackUpdateServer stranger(m_updates.path(), "127.0.0.1", s_certificates->stranger_cert,
                                  s_certificates->stranger_key);
    auto refused = fetch(stranger.origin() + "/updates/package.run");
    ASSERT_FALSE(refused.status.ok());
    EXPECT_TRUE(refused.heads.empty());
    EXPECT_TRUE(refused.body.empty());
}

TEST_F(HttpClientCertificateTest, trusts_a_server_issued_by_the_extra_certificate) {
    LoopbackUpdateServer issued(m_updates.path(), "127.0.0.1", s_certificates->issued_cert,
                                s_certificates->issued_key);
    HttpOptions options = testing::demo_http_options();
    // The extra certificate is here the issuer of the server's certificate, not that certificate
    // itself, so trust has to pass down the chain.
    options.extra_ca_pem = velmora::testing::read_file(s_certificates->ca_cert);
    auto got = fetch(issued.origin() + "/updates/package.run", true, options);
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    EXPECT_EQ(got.body, "package");
}

TEST_F(HttpClientCertificateTest, checks_the_host_name_unless_told_not_to) {
    // The demo certificate names 127.0.0.1 and 127.0.0.2, not 127.0.0.3.
    LoopbackUpdateServer elsewhere(m_updates.path(), "127.0.0.3");
    ASSERT_TRUE(elsewhere.running());
    auto refused = fetch(elsewhere.origin() + "/updates/package.run");
    ASSERT_FALSE(refused.status.ok());
    EXPECT_TRUE(refused.heads.empty());

    HttpOptions any_host = testing::demo_http_options();
    // Only the name check is lifted; the demo certificate still has to be trusted through
    // extra_ca_pem.
    any_host.accept_invalid_hostnames = true;
    auto accepted = fetch(elsewhere.origin() + "/updates/package.run", true, any_host);
    ASSERT_TRUE(accepted.status.ok()) << accepted.status.error().message;
    EXPECT_EQ(accepted.body, "package");

    // A second loopback name the certificate does carry.
    LoopbackUpdateServer named(m_updates.path(), "127.0.0.2");
    auto matched = fetch(named.origin() + "/updates/package.run");
    ASSERT_TRUE(matched.status.ok()) << matched.status.error().message;
}

TEST_F(HttpClientCertificateTest, accepts_any_certificate_when_told_to) {
    LoopbackUpdateServer stranger(m_updates.path(), "127.0.0.1", s_certificates->stranger_cert,
                                  s_certificates->stranger_key);
    HttpOptions anything = testing::demo_http_options();
    // With the extra certificate cleared, accept_invalid_certs is what lets the stranger through.
    anything.extra_ca_pem.clear();
    anything.accept_invalid_certs = true;
    auto got = fetch(stranger.origin() + "/updates/package.run", true, anything);
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    EXPECT_EQ(got.body, "package");
}

} // namespace
} // namespace velmora::update

namespace velmora::update {
namespace {

using velmora::testing::ScopedEnv;

TEST(HttpClientProxy, sends_requests_through_the_proxy_named_in_the_environment) {
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    // Ports 1 and 2 are both expected to refuse, so the error text is what tells proxy and server
    // apart. The space that ends "port 1 " in the check keeps longer port numbers such as 10 from
    // matching.
    ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
    auto got = fetch("https://127.0.0.1:2/api/public/desktop-update");
    ASSERT_FALSE(got.status.ok());
    // The connection that failed is the one to the proxy's port, not the server's.
    EXPECT_NE(got.status.error().message.find("port 1 "), std::string::npos)
        << got.status.error().message;
}

} // namespace
} // namespace velmora::update
