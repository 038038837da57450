/*
 * Makes the certificates and HTTP options that update tests use, and steers a running update
 * server through its test controls. Those controls are HTTPS requests built from `origin()`, so
 * the constructor must have learned the port first. `set_modes`, `requests` and `reset` all go
 * through `control()`, which records a test failure instead of throwing when a request does not
 * succeed.
 */
#include "loopback_update_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::update::testing {

std::string demo_certificate_pem() {
    std::ifstream file(host_path(VELMORA_DEMO_DIR "/certs/dev-cert.pem"));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

HttpOptions demo_http_options() {
    HttpOptions options;
    options.user_agent = "velmora-updater-test/2.0.1";
    options.extra_ca_pem = demo_certificate_pem();
    options.connect_timeout = std::chrono::seconds(5);
    options.stall_time = std::chrono::seconds(10);
    return options;
}

TestCertificates TestCertificates::make(const std::filesystem::path& folder) {
    TestCertificates out;
    out.ca_cert = folder / "ca.pem";
    out.issued_cert = folder / "issued.pem";
    out.issued_key = folder / "issued-key.pem";
    out.expired_cert = folder / "expired.pem";
    out.expired_key = folder / "expired-key.pem";
    out.stranger_cert = folder / "stranger.pem";
    out.stranger_key = folder / "stranger-key.pem";
    // Single quotes keep a folder with spaces in one piece, and `server_path` gives it the form
    // the shell's machine uses.
    const std::string dir = "'" + server_path(folder) + "'";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string script =
        "cd " + dir + " && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=velmora-test-ca"
        " -keyout ca-key.pem -out ca.pem" +
        quiet + " && " +
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout issued-key.pem"
        " -out issued.csr" +
        quiet + " && " + "printf 'subjectAltName=IP:127.0.0.1\n' > issued.ext && " +
        "openssl x509 -req -in issued.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2"
        " -extfile issued.ext -out issued.pem" +
        quiet + " && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout stranger-key.pem -out stranger.pem" +
        quiet + " && " +
        // Only `openssl ca` takes dates of the past; it wants a database and a policy.
        "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout expired-key.pem"
        " -out expired.csr" +
        quiet + " && : > index.txt && echo 01 > serial && " +
        "printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nserial=serial\n"
        "new_certs_dir=.\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n' > ca.cnf"
        " && openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca-key.pem -in expired.csr"
        " -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z"
        " -extfile issued.ext -notext" +
        quiet;
    // This marks the test as failed but does not stop it; the paths are returned even if the files
    // were not made.
    if (!run_shell(script))
        ADD_FAILURE() << "could not make test certificates with openssl";
    return out;
}

std::string LoopbackUpdateServer::origin() const {
    return "https://" + m_host + ":" + std::to_string(m_port);
}

// The double-brace fields stay in the text as they are; only the origin is filled in here.
std::string LoopbackUpdateServer::endpoint() const {
    return origin() + "/api/public/desktop-update?runtime=gtk&target={{target}}&arch={{arch}}"
                      "&current_version={{current_version}}";
}

nlohmann::json LoopbackUpdateServer::control(const std::string& path_and_query) {
    std::string body;
    auto status = http_get_streaming(
        origin() + "/test/update/" + path_and_query, demo_http_options(),
        [](const HttpResponseHead&) { return true; },
        [&](std::span<const unsigned char> chunk) -> Result<void> {
            // The body may come in several chunks, so it is gathered whole before it is parsed.
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return success();
        });
    if (!status || *status != 200) {
        ADD_FAILURE() << "test control " << path_and_query
                      << " failed: " << (status ? std::to_string(*status) : status.error().message);
        return nullptr;
    }
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(body, nullptr, false);
}

void LoopbackUpdateServer::set_modes(const std::string& manifest, const std::string& package,
                                     int stall_seconds) {
    std::string query;
    // The first pair gets "?" and later ones "&": a manifest mode "stall" with 3 seconds and no
    // package gives `mode?manifest=stall&stall_seconds=3`.
    const auto add = [&query](const std::string& pair) {
        query += (query.empty() ? "?" : "&") + pair;
    };
    if (!manifest.empty())
        add("manifest=" + manifest);
    if (!package.empty())
        add("package=" + package);
    // Zero is a real setting and is sent; only a negative value leaves the server's setting alone.
    if (stall_seconds >= 0)
        add("stall_seconds=" + std::to_string(stall_seconds));
    control("mode" + query);
}

nlohmann::json LoopbackUpdateServer::requests() {
    return control("log");
}

void LoopbackUpdateServer::reset() {
    control("reset");
}

} // namespace velmora::update::testing
