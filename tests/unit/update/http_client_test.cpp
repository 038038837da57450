#include "update/http_client.hpp"

#include "loopback_update_server.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using testing::LoopbackUpdateServer;
using testing::TempFolder;

struct Fetched {
    Result<long> status = make_error("not run");
    std::vector<HttpResponseHead> heads;
    std::string body;
};

Fetched fetch(const std::string& url, bool want_body = true,
              HttpOptions options = testing::demo_http_options()) {
    Fetched out;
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
    EXPECT_EQ(got.heads[0].content_length, "200000");
    EXPECT_EQ(got.heads[0].declared_length, 200000u);
    EXPECT_EQ(got.body, std::string(200000, 'p'));
}

TEST_F(HttpClientTest, gives_the_head_of_an_empty_answer_and_no_content_length_when_chunked) {
    auto missing = fetch(m_server->origin() + "/updates/none.run");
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
    m_server->set_modes("", "headdrop");
    auto got = fetch(m_server->origin() + "/updates/package.run");
    ASSERT_FALSE(got.status.ok());
    ASSERT_EQ(got.heads.size(), 1u);
    EXPECT_EQ(got.heads[0].status, 200);
    EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpClientTest, skips_the_body_when_the_head_handler_declines_it) {
    auto got = fetch(m_server->origin() + "/updates/package.run", false);
    ASSERT_TRUE(got.status.ok()) << got.status.error().message;
    EXPECT_EQ(*got.status, 200);
    EXPECT_TRUE(got.body.empty());
}

TEST_F(HttpClientTest, stops_with_the_chunk_handler_error) {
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
    auto refused = fetch(m_server->origin() + "/updates/package.run", true, garbage_extra);
    ASSERT_FALSE(refused.status.ok());
    auto trusted = fetch(m_server->origin() + "/updates/package.run");
    EXPECT_TRUE(trusted.status.ok());
}

TEST(HttpClient, names_the_failure_of_a_refused_connection) {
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
        EXPECT_TRUE(got.body.empty()) << url;
    }
}

} // namespace
} // namespace velmora::update

namespace velmora::update {
namespace {

using velmora::testing::ScopedEnv;

TEST(HttpClientProxy, sends_requests_through_the_proxy_named_in_the_environment) {
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
    auto got = fetch("https://127.0.0.1:2/api/public/desktop-update");
    ASSERT_FALSE(got.status.ok());
    // The connection that failed is the one to the proxy's port, not the server's.
    EXPECT_NE(got.status.error().message.find("port 1 "), std::string::npos)
        << got.status.error().message;
}

} // namespace
} // namespace velmora::update
