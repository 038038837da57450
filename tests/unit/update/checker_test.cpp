/*
 * Runs whole update checks against HTTPS servers on the loopback interface and pins down which
 * answers end the search and which pass it on to the next endpoint. A test writes a manifest into
 * a temporary folder, picks how the server should answer, and calls check(), which builds a
 * checker from the state and runs it. Refused connections, error statuses and invalid manifests
 * move the search on; a 204, an empty body or an answer cut short ends it. The trust tests instead
 * go through check_as_deployed(), so that the settings themselves decide which certificates count.
 */
#include "update/checker.hpp"
#include "update/updater_service.hpp"

#include "config/app_config.hpp"
#include "loopback_update_server.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::update {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackUpdateServer;
using testing::TempFolder;
using velmora::testing::ScopedEnv;

// The general message, used when the endpoints failed with nothing but error statuses. A more
// telling earlier error takes its place.
constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// The text "{{origin}}" is left for the server to replace with its own address as it sends the
// file, since the port is not known when the manifest is written.
std::string manifest(const std::string& version, const std::string& platform = "linux-x86_64") {
    return nlohmann::json{{"version", version},
                          {"notes", "Demo release"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"platforms",
                           {{platform,
                             {{"url", "{{origin}}/updates/velmora-" + version + "-installer.run"},
                              {"signature", "SIG"}}}}}}
        .dump();
}

UpdaterState state_for(std::vector<std::string> endpoints) {
    UpdaterState state;
    state.settings.endpoints = std::move(endpoints);
    state.settings.pubkey = "KEY";
    // Both limits are short so that the tests of silent servers end soon. A test that must rule
    // one of them out raises it on the returned state.
    state.connect_timeout = 2s;
    state.stall_time = 1s;
    return state;
}

// There are three outcomes: an error, success with an empty optional when there is nothing to
// install, and success with an update. Tests therefore look at ok() before has_value().
Result<std::optional<AvailableUpdate>> check(const UpdaterState& state,
                                             const std::string& version = "2.0.1",
                                             HttpOptions options = testing::demo_http_options()) {
    auto checker = UpdateChecker::create(state, version, options);
    // A checker that cannot be created reports its error through the same result as a failed
    // check.
    if (!checker)
        return checker.take_error();
    return check_for_update(*checker);
}

// A port that refuses connections: bound, never listened on.
class ClosedPort {
  public:
    ClosedPort() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initialised, so the port is 0 and bind() lets the kernel choose a free one.
        // getsockname() then reads back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    // The socket stays open for the object's lifetime, which keeps the port reserved. Closing it
    // earlier would let another program take the port and answer.
    ~ClosedPort() { close(m_fd); }
    // A listener that never accepts: the TCP handshake completes in the kernel, TLS never does.
    void listen_silently() { listen(m_fd, 8); }
    std::string endpoint() const {
        return "https://127.0.0.1:" + std::to_string(m_port) +
               "/api/public/desktop-update?current_version={{current_version}}";
    }

  private:
    int m_fd = -1;
    int m_port = 0;
};

class CheckerTest : public ::testing::Test {
  protected:
    // The manifest offers 2.0.2 while check() runs as 2.0.1 by default, so an unchanged fixture
    // means that an update is found. Tests may rewrite the file after the server has started.
    void SetUp() override {
        m_updates.write("latest.json", manifest("2.0.2"));
        m_server = std::make_unique<LoopbackUpdateServer>(m_updates.path());
        ASSERT_TRUE(m_server->running());
    }

    // Declared before the server so that it is destroyed after it: the folder must outlive the
    // server that reads from it.
    TempFolder m_updates;
    std::unique_ptr<LoopbackUpdateServer> m_server;
};

TEST(CheckerCreation, fails_without_endpoints) {
    auto checker = UpdateChecker::create(state_for({}), "2.0.1", HttpOptions{});
    // The missing endpoints are noticed on creation, before any request could be made.
    ASSERT_FALSE(checker.ok());
    EXPECT_EQ(checker.error().message, "Updater does not have any endpoints set.");
}

TEST(CheckerCreation, fixes_the_parameters_of_this_build) {
    auto checker = UpdateChecker::create(state_for({"https://h/u"}), "2.0.1", HttpOptions{});
    ASSERT_TRUE(checker.ok()) << checker.error().message;
    EXPECT_EQ(checker->parameters().current_version, "2.0.1");
    EXPECT_EQ(checker->parameters().target, "linux");
    EXPECT_EQ(checker->parameters().bundle_type, "unknown");
    // The options passed in were left at their defaults, so these values show that creation copies
    // the time limits over from the updater state.
    EXPECT_EQ(checker->http_options().connect_timeout, 2s);
    EXPECT_EQ(checker->http_options().stall_time, 1s);
}

TEST_F(CheckerTest, finds_a_newer_version_and_asks_with_the_specified_request) {
    auto found = check(state_for({m_server->endpoint()}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.2");
    EXPECT_EQ((*found)->current_version, "2.0.1");
    // The placeholder in the manifest's address arrives as the server's real origin.
    EXPECT_EQ((*found)->download_url, m_server->origin() + "/updates/velmora-2.0.2-installer.run");
    EXPECT_EQ((*found)->signature, "SIG");

    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "GET");
    EXPECT_EQ(request["path"], "/api/public/desktop-update");
    // The raw query is compared rather than the decoded one, because the order and the escaping of
    // the parameters are part of what is being fixed here.
    EXPECT_EQ(request["raw_query"], "runtime=gtk&target=linux&arch=x86_64&current_version=2.0.1");
    EXPECT_EQ(request["headers"]["User-Agent"], "velmora-updater-test/2.0.1");
    EXPECT_EQ(request["headers"]["Accept"], "application/json");
    // Not offering any encoding keeps the server from being invited to compress the manifest.
    EXPECT_FALSE(request["headers"].contains("Accept-Encoding"));
}

TEST_F(CheckerTest, sends_build_metadata_encoded) {
    auto found = check(state_for({m_server->endpoint()}), "2.0.1+5");
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(m_server->requests()[0]["raw_query"],
              "runtime=gtk&target=linux&arch=x86_64&current_version=2.0.1%2B5");
    // An unescaped "+" in a query is commonly decoded as a space. Sent as %2B, it reaches the
    // server as the version's own plus sign.
    EXPECT_EQ(m_server->requests()[0]["query"]["current_version"][0], "2.0.1+5");
}

TEST_F(CheckerTest, reads_a_chunked_manifest) {
    // A chunked body announces no total length up front, so the reader has to find the end from
    // the chunks themselves.
    m_server->set_modes("chunked");
    auto found = check(state_for({m_server->endpoint()}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.2");
}

TEST_F(CheckerTest, treats_the_running_version_as_no_update) {
    m_updates.write("latest.json", manifest("2.0.1"));
    auto found = check(state_for({m_server->endpoint()}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value());
}

TEST_F(CheckerTest, fails_a_manifest_without_this_platform) {
    // The version equals the running one, yet the outcome is an error and not "no update": a
    // missing platform is reported even when there would be nothing newer to install.
    m_updates.write("latest.json", manifest("2.0.1", "windows-x86_64"));
    auto found = check(state_for({m_server->endpoint()}));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message,
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
              "`platforms` object");
}

TEST_F(CheckerTest, stops_at_204_without_trying_further_endpoints) {
    LoopbackUpdateServer second(m_updates.path());
    // A 204 is a full answer meaning no update. The second server would offer 2.0.2 from the same
    // folder, so asking it would show both in the result and in its request count.
    m_server->set_modes("204");
    auto found = check(state_for({m_server->endpoint(), second.endpoint()}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->has_value());
    EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(CheckerTest, reports_an_empty_body_as_an_error_and_stops) {
    LoopbackUpdateServer second(m_updates.path());
    m_server->set_modes("empty");
    auto found = check(state_for({m_server->endpoint(), second.endpoint()}));
    ASSERT_FALSE(found.ok());
    // Only the start is compared, as the rest of the message carries the detail of the decoding
    // failure.
    EXPECT_TRUE(found.error().message.starts_with("error decoding response body"))
        << found.error().message;
    // An empty body ends the search, unlike a manifest that parses but lacks a field, which moves
    // on to the next endpoint.
    EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(CheckerTest, reports_no_valid_release_when_every_endpoint_fails_with_a_status) {
    m_server->set_modes("404");
    auto found = check(state_for({m_server->endpoint()}));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, kNoValidRelease);

    m_server->set_modes("500");
    // The same server listed twice makes two failing endpoints, showing that the message does not
    // depend on how many were tried.
    found = check(state_for({m_server->endpoint(), m_server->endpoint()}));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, kNoValidRelease);
}

TEST_F(CheckerTest, moves_on_after_a_connection_failure_and_forgets_it_on_success) {
    ClosedPort refused;
    auto found = check(state_for({refused.endpoint(), m_server->endpoint()}));
    ASSERT_TRUE(found.ok()) << found.error().message;
    // The refusal by the first endpoint leaves no trace once a later one delivers a manifest.
    EXPECT_TRUE(found->has_value());
}

TEST_F(CheckerTest, keeps_the_connection_failure_when_a_later_endpoint_answers_404) {
    ClosedPort refused;
    m_server->set_modes("404");
    auto found = check(state_for({refused.endpoint(), m_server->endpoint()}));
    ASSERT_FALSE(found.ok());
    // A bare error status must not displace the connection failure remembered from the first
    // endpoint, which tells the user more.
    EXPECT_NE(found.error().message, kNoValidRelease);
    // Leaving off the first letter accepts both "Connect" and "connect".
    EXPECT_NE(found.error().message.find("onnect"), std::string::npos) << found.error().message;
}

TEST_F(CheckerTest, moves_on_after_an_invalid_manifest_and_reports_it_when_last) {
    TempFolder other;
    // This is valid JSON with a version and an address but no signature, so it is the contents
    // that are refused and not the syntax.
    other.write("latest.json", R"({"version":"2.0.2","url":"https://h/p"})");
    LoopbackUpdateServer broken(other.path());
    auto recovered = check(state_for({broken.endpoint(), m_server->endpoint()}));
    ASSERT_TRUE(recovered.ok()) << recovered.error().message;
    EXPECT_TRUE(recovered->has_value());

    auto failed = check(state_for({m_server->endpoint(), broken.endpoint()}));
    ASSERT_TRUE(failed.ok()) << "the first endpoint's manifest ends the search";

    // With the good server now answering 404, the invalid manifest's error is the last one worth
    // reporting, and the status does not overwrite it.
    m_server->set_modes("404");
    auto last = check(state_for({broken.endpoint(), m_server->endpoint()}));
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().message, "the `signature` field was not set on the updater response");
}

TEST_F(CheckerTest, fails_at_once_on_an_address_that_does_not_parse) {
    auto found =
        check(state_for({"https://127.0.0.1:1/a b?v={{current_version}}", m_server->endpoint()}));
    ASSERT_FALSE(found.ok());
    // Unlike a connection failure, a malformed endpoint ends the check outright: the good server
    // listed second is not asked.
    EXPECT_EQ(m_server->requests().size(), 0u);
}

TEST_F(CheckerTest, gives_up_on_a_stalled_answer_with_one_error) {
    for (const char* mode : {"stall", "hang"}) {
        m_server->set_modes(mode, "", 30);
        const auto start = std::chrono::steady_clock::now();
        auto found = check(state_for({m_server->endpoint()}));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(found.ok()) << mode;
        // Both modes end through the stall limit of 1 s that state_for() sets, and both give the
        // same wording.
        EXPECT_NE(found.error().message.find("too slow"), std::string::npos)
            << mode << ": " << found.error().message;
        // The bound is far above the 1 s limit to allow for a slow machine; it guards against
        // waiting for the server instead.
        EXPECT_LT(took, 10s) << mode;
        // Puts the server back in order before the next mode is tried.
        m_server->reset();
    }
}

TEST_F(CheckerTest, reports_a_dropped_connection_as_a_body_error) {
    LoopbackUpdateServer second(m_updates.path());
    m_server->set_modes("drop");
    auto found = check(state_for({m_server->endpoint(), second.endpoint()}));
    ASSERT_FALSE(found.ok());
    EXPECT_FALSE(found.error().message.empty());
    // A connection lost in the middle of an answer ends the search, whereas one refused at the
    // start moves on to the next endpoint.
    EXPECT_EQ(second.requests().size(), 0u);
}

TEST(CheckerTimeouts, gives_up_on_a_server_that_never_completes_the_handshake) {
    ClosedPort silent;
    silent.listen_silently();
    auto state = state_for({silent.endpoint()});
    // The connection limit has to cover the TLS handshake too, because TCP alone connects here.
    // The stall limit is raised to 60 s so that it cannot be what ends the check within the 10 s
    // allowed below.
    state.connect_timeout = 500ms;
    state.stall_time = 60s;
    const auto start = std::chrono::steady_clock::now();
    auto found = check(state);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().message.find("timeout"), std::string::npos) << found.error().message;
    EXPECT_LT(took, 10s);
}

// The road the program takes: updater settings and deployment settings, through
// http_options_from, into the checker's requests.
Result<std::optional<AvailableUpdate>> check_as_deployed(const UpdaterState& state,
                                                         const std::string& dev_certificate_pem) {
    // Only the user agent and the extra certificate come from the deployment; whether invalid
    // certificates or host names are accepted comes from the updater settings in the state.
    config::DeploymentSettings deployment;
    deployment.updater_user_agent = "velmora-updater-test/2.0.1";
    deployment.dev_certificate_pem = dev_certificate_pem;
    return check(state, "2.0.1", http_options_from(state.settings, deployment));
}

// Has no server of its own, because each test starts servers with the certificates and addresses
// it needs. The certificate files come from the base suite.
class CheckerTrust : public testing::CertificateSuite {
  protected:
    void SetUp() override { m_updates.write("latest.json", manifest("2.0.2")); }
};

TEST_F(CheckerTrust, refuses_an_untrusted_certificate_unless_the_setting_accepts_it) {
    LoopbackUpdateServer stranger(m_updates.path(), "127.0.0.1", s_certificates->stranger_cert,
                                  s_certificates->stranger_key);
    ASSERT_TRUE(stranger.running());
    auto state = state_for({stranger.endpoint()});
    // Trusting another host's name is no licence to trust an unknown issuer.
    state.settings.dangerous_accept_invalid_hostnames = true;
    auto refused = check_as_deployed(state, testing::demo_certificate_pem());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("certificate"), std::string::npos)
        << refused.error().message;

    // Switched off again so that the acceptance below can be credited to the certificate setting
    // alone.
    state.settings.dangerous_accept_invalid_hostnames = false;
    state.settings.dangerous_accept_invalid_certs = true;
    auto accepted = check_as_deployed(state, testing::demo_certificate_pem());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_TRUE(accepted->has_value());
}

TEST_F(CheckerTrust, refuses_a_certificate_for_another_host_unless_the_setting_accepts_it) {
    // The demo certificate names 127.0.0.1 and 127.0.0.2, not 127.0.0.3.
    LoopbackUpdateServer server(m_updates.path(), "127.0.0.3");
    ASSERT_TRUE(server.running());
    // The certificate itself is trusted here, as its text is passed to the check. The host name is
    // the only thing wrong, so the refusal must name that host.
    auto state = state_for({server.endpoint()});
    auto refused = check_as_deployed(state, testing::demo_certificate_pem());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("127.0.0.3"), std::string::npos)
        << refused.error().message;

    state.settings.dangerous_accept_invalid_hostnames = true;
    auto accepted = check_as_deployed(state, testing::demo_certificate_pem());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    EXPECT_TRUE(accepted->has_value());
}

TEST_F(CheckerTrust, trusts_the_demo_certificate_in_addition_to_the_system_store) {
    // A CA of the test's own stands in for the system's store, the way OpenSSL lets any
    // program's store be named.
    ScopedEnv system_store("SSL_CERT_FILE", s_certificates->ca_cert.c_str());
    ScopedEnv system_folder("SSL_CERT_DIR", s_folder->path().c_str());
    LoopbackUpdateServer public_server(m_updates.path(), "127.0.0.1", s_certificates->issued_cert,
                                       s_certificates->issued_key);
    LoopbackUpdateServer demo_server(m_updates.path());
    ASSERT_TRUE(public_server.running());
    ASSERT_TRUE(demo_server.running());

    // One server is vouched for by the store and the other by the demo certificate. The same
    // settings must accept both, which shows that the extra certificate adds to the store instead
    // of replacing it.
    for (const auto* server : {&public_server, &demo_server}) {
        SCOPED_TRACE(server->origin());
        auto found =
            check_as_deployed(state_for({server->endpoint()}), testing::demo_certificate_pem());
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_TRUE(found->has_value());
    }
    // Without the demo certificate only the store counts.
    auto refused = check_as_deployed(state_for({demo_server.endpoint()}), "");
    ASSERT_FALSE(refused.ok());
    // The server issued by the store's authority still passes, so the refusal just above is due to
    // the missing demo certificate and not to a store that failed to load.
    auto trusted = check_as_deployed(state_for({public_server.endpoint()}), "");
    ASSERT_TRUE(trusted.ok()) << trusted.error().message;
}

TEST_F(CheckerTrust, finds_the_system_certificate_by_subject_hash_in_the_system_folder) {
    // Only a hashed certificate folder, as Debian's /etc/ssl/certs is: the chain's root must be
    // looked up there by its subject, since no bundle file is read.
    TempFolder store;
    std::filesystem::copy_file(s_certificates->ca_cert, store.path() / "root.pem");
    // OpenSSL looks in a certificate folder for file names made from the subject's hash, so
    // "root.pem" would not be found by its own name. The rehash command adds the link that is.
    ASSERT_EQ(std::system(("openssl rehash " + store.path().string()).c_str()), 0);
    ScopedEnv no_file("SSL_CERT_FILE", nullptr);
    ScopedEnv system_folder("SSL_CERT_DIR", store.path().c_str());
    LoopbackUpdateServer public_server(m_updates.path(), "127.0.0.1", s_certificates->issued_cert,
                                       s_certificates->issued_key);
    ASSERT_TRUE(public_server.running());
    auto trusted = check_as_deployed(state_for({public_server.endpoint()}), "");
    ASSERT_TRUE(trusted.ok()) << trusted.error().message;

    // The same folder without the hash link trusts nothing.
    std::filesystem::remove(store.path() / "root.pem");
    // The hash link still sits in the folder after the file it points to is gone, so whatever
    // remains is removed too.
    for (const auto& entry : std::filesystem::directory_iterator(store.path()))
        std::filesystem::remove(entry.path());
    auto refused = check_as_deployed(state_for({public_server.endpoint()}), "");
    EXPECT_FALSE(refused.ok());
}

TEST_F(CheckerTest, follows_at_most_ten_redirects) {
    const std::string target = m_server->endpoint();
    // Builds an address that redirects the given number of times before reaching the real
    // endpoint. The placeholders inside the target are filled in as part of this address, before
    // the first request.
    auto via = [&](int hops) {
        return m_server->origin() + "/test/update/hops?n=" + std::to_string(hops) + "&to=" + target;
    };
    auto followed = check(state_for({via(static_cast<int>(kMaxRedirects))}));
    ASSERT_TRUE(followed.ok()) << followed.error().message;
    EXPECT_TRUE(followed->has_value());
    // The limit is inclusive: exactly kMaxRedirects hops were followed above, and one more is
    // refused.
    auto refused = check(state_for({via(static_cast<int>(kMaxRedirects) + 1)}));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("redirects"), std::string::npos)
        << refused.error().message;
}

TEST_F(CheckerTest, refuses_a_manifest_larger_than_16_mib) {
    std::string valid = manifest("2.0.2");
    // The server would widen "{{origin}}"; the size must be exact as sent.
    valid.replace(valid.find("{{origin}}"), 10, m_server->origin());
    // 16 * 1024 * 1024 is 16777216 bytes. A manifest of that size is accepted, and one of 16777217
    // is refused.
    const std::size_t limit = 16 * 1024 * 1024;
    // Padding inside the JSON text keeps the body valid: only its size is wrong.
    for (const auto& [size, ok] :
         std::vector<std::pair<std::size_t, bool>>{{limit, true}, {limit + 1, false}}) {
        SCOPED_TRACE(size);
        // Spaces after the JSON value do not affect parsing, so the larger body can fail for its
        // length alone.
        m_updates.write("latest.json", valid + std::string(size - valid.size(), ' '));
        auto found = check(state_for({m_server->endpoint()}));
        if (ok) {
            ASSERT_TRUE(found.ok()) << found.error().message;
            continue;
        }
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(found.error().message, "the update manifest is larger than 16 MiB");
    }
}

TEST_F(CheckerTest, an_answer_cut_off_after_its_head_ends_the_check_with_its_error) {
    LoopbackUpdateServer second(m_updates.path());
    ASSERT_TRUE(second.running());
    m_server->set_modes("headdrop");
    auto found = check(state_for({m_server->endpoint(), second.endpoint()}));
    ASSERT_FALSE(found.ok());
    EXPECT_FALSE(found.error().message.empty());
    // Once the head of an answer has arrived, its failure belongs to this endpoint and ends the
    // check; the working second server is not tried.
    EXPECT_EQ(second.requests().size(), 0u);
}

TEST_F(CheckerTest, a_manifest_request_ends_at_its_time_limit) {
    // A body trickled a few bytes at a time never trips the stall limit; only the whole
    // request's limit ends it.
    for (const char* mode : {"trickle", "hang"}) {
        SCOPED_TRACE(mode);
        m_server->set_modes(mode, "", 30);
        auto state = state_for({m_server->endpoint()});
        // Raised well above the 700 ms below so that the stall limit cannot fire first, not even
        // in "hang" mode, where the short limit of the earlier test would have ended the wait.
        state.stall_time = 30s;
        state.manifest_time_limit = 700ms;
        auto found = check(state);
        ASSERT_FALSE(found.ok());
        // The message quotes the configured limit, which tells this ending apart from the "too
        // slow" error of the stall limit.
        EXPECT_EQ(found.error().message,
                  "The update server did not finish its answer within 700 ms");
        m_server->reset();
    }
}

} // namespace
} // namespace velmora::update
