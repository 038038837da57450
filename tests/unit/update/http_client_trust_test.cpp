#include "update/http_client.hpp"

#include "loopback_update_server.hpp"
#include "scoped_env.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

// How the Linux client refuses certificates: the texts say which server and why, and a TLS
// session kept from an earlier request never stands in for the check.

namespace velmora::update {
namespace {

using testing::LoopbackUpdateServer;
using testing::TempFolder;
using velmora::testing::ScopedEnv;

struct Fetched {
    Result<long> status = make_error("not run");
    std::vector<HttpResponseHead> heads;
};

Fetched fetch(const std::string& url, HttpOptions options = testing::demo_http_options()) {
    Fetched out;
    out.status = http_get_streaming(
        url, options,
        [&](const HttpResponseHead& head) {
            out.heads.push_back(head);
            return true;
        },
        [](std::span<const unsigned char>) -> Result<void> { return success(); });
    return out;
}

class HttpClientTrust : public testing::CertificateSuite {
  protected:
    void SetUp() override { m_updates.write("package.run", "package"); }
};

TEST_F(HttpClientTrust, a_refused_certificate_names_the_host_and_why) {
    struct Case {
        std::string host;
        std::filesystem::path cert;
        std::filesystem::path key;
        std::string why;
    };
    // The extra certificates are the demo's and the test CA: the first case is vouched for by
    // neither them nor the system store, the others by the CA or the demo certificate, but
    // wrong all the same.
    const std::vector<Case> cases = {
        {"127.0.0.1", s_certificates->stranger_cert, s_certificates->stranger_key,
         "issued by an authority nobody trusts here"},
        {"127.0.0.1", s_certificates->expired_cert, s_certificates->expired_key, "has expired"},
        {"127.0.0.3", {}, {}, "issued for another host"},
    };
    HttpOptions options = testing::demo_http_options();
    options.extra_ca_pem += velmora::testing::read_file(s_certificates->ca_cert);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.why);
        LoopbackUpdateServer server(m_updates.path(), c.host, c.cert, c.key);
        ASSERT_TRUE(server.running());
        auto refused = fetch(server.origin() + "/updates/package.run", options);
        ASSERT_FALSE(refused.status.ok());
        EXPECT_TRUE(refused.heads.empty());
        const std::string& message = refused.status.error().message;
        EXPECT_NE(
            message.find("certificate of " + c.host + " port " + std::to_string(server.port())),
            std::string::npos)
            << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
    }
}

TEST_F(HttpClientTrust, a_request_that_trusts_less_checks_a_server_trusted_before) {
    // A TLS session made by a looser request may be resumed by the next one to the same server,
    // where no certificate is shown; it must be checked all the same.
    LoopbackUpdateServer stranger(m_updates.path(), "127.0.0.1", s_certificates->stranger_cert,
                                  s_certificates->stranger_key);
    HttpOptions anything = testing::demo_http_options();
    anything.accept_invalid_certs = true;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto accepted = fetch(stranger.origin() + "/updates/package.run", anything);
        ASSERT_TRUE(accepted.status.ok()) << accepted.status.error().message;
        auto refused = fetch(stranger.origin() + "/updates/package.run");
        ASSERT_FALSE(refused.status.ok());
        EXPECT_TRUE(refused.heads.empty());
        EXPECT_NE(refused.status.error().message.find("certificate"), std::string::npos)
            << refused.status.error().message;
    }
}

TEST_F(HttpClientTrust, other_tls_connections_of_the_process_still_check_with_the_system_store) {
    // GIO verifies with the process's default database where nobody gives another (the TLS
    // connection to an https proxy); once the client has run, that is the system store, read
    // where SSL_CERT_FILE says, as every other check here.
    LoopbackUpdateServer server(m_updates.path());
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(fetch(server.origin() + "/updates/package.run").status.ok());
    ScopedEnv system_store("SSL_CERT_FILE", s_certificates->ca_cert.c_str());
    ScopedEnv no_folder("SSL_CERT_DIR", nullptr);

    GTlsDatabase* database = g_tls_backend_get_default_database(g_tls_backend_get_default());
    ASSERT_NE(database, nullptr);
    struct Case {
        std::filesystem::path cert;
        const char* host;
        GTlsCertificateFlags expected;
    };
    const std::vector<Case> cases = {
        {s_certificates->issued_cert, "127.0.0.1", GTlsCertificateFlags{}},
        {s_certificates->issued_cert, "127.0.0.3", G_TLS_CERTIFICATE_BAD_IDENTITY},
        {s_certificates->stranger_cert, "127.0.0.1", G_TLS_CERTIFICATE_UNKNOWN_CA},
        {s_certificates->expired_cert, "127.0.0.1", G_TLS_CERTIFICATE_EXPIRED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert.filename().string() + " for " + c.host);
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(c.cert.c_str(), nullptr);
        ASSERT_NE(certificate, nullptr);
        GSocketConnectable* identity = g_network_address_new(c.host, 443);
        const GTlsCertificateFlags flags = g_tls_database_verify_chain(
            database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
            G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
        EXPECT_EQ(flags, c.expected);
        g_object_unref(identity);
        g_object_unref(certificate);
    }
    g_object_unref(database);
}

} // namespace
} // namespace velmora::update
