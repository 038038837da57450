#pragma once

// Starts the demo site's update service (through update_server.py) on a free loopback port for
// the length of a test, and drives its test controls.

#include "update/http_client.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::update::testing {

// The demo certificate, trusted the way the program trusts it in a demo build.
std::string demo_certificate_pem();

// Options the program would use against the demo server: its User-Agent and the demo
// certificate on top of the system's.
HttpOptions demo_http_options();

// Certificates made for one test run: a CA standing in for the system's trust store, a server
// certificate it issued for 127.0.0.1, one it issued for 127.0.0.1 that expired in 2020, and a
// self-signed one nobody trusts.
struct TestCertificates {
    std::filesystem::path ca_cert;
    std::filesystem::path issued_cert;
    std::filesystem::path issued_key;
    std::filesystem::path expired_cert;
    std::filesystem::path expired_key;
    std::filesystem::path stranger_cert;
    std::filesystem::path stranger_key;

    // Made with the openssl command in `folder`; fails the test when it cannot.
    static TestCertificates make(const std::filesystem::path& folder);
};

// A suite whose tests share one set of test certificates, made once for the suite (openssl
// takes a while), and an update folder of each test's own.
class CertificateSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_folder = std::make_unique<velmora::testing::TempFolder>();
        s_certificates =
            std::make_unique<TestCertificates>(TestCertificates::make(s_folder->path()));
    }
    static void TearDownTestSuite() {
        s_certificates.reset();
        s_folder.reset();
    }

    static inline std::unique_ptr<velmora::testing::TempFolder> s_folder;
    static inline std::unique_ptr<TestCertificates> s_certificates;
    velmora::testing::TempFolder m_updates;
};

class LoopbackUpdateServer {
  public:
    // `updates_dir` holds latest.json (with "{{origin}}" for this server's origin) and the
    // packages. `host` must be a loopback address. The server presents the demo certificate
    // unless `cert` and `key` name another.
    explicit LoopbackUpdateServer(const std::filesystem::path& updates_dir,
                                  const std::string& host = "127.0.0.1",
                                  const std::filesystem::path& cert = {},
                                  const std::filesystem::path& key = {});
    ~LoopbackUpdateServer();
    LoopbackUpdateServer(const LoopbackUpdateServer&) = delete;
    LoopbackUpdateServer& operator=(const LoopbackUpdateServer&) = delete;

    bool running() const { return m_port != 0; }
    int port() const { return m_port; }
    std::string origin() const;
    // The configured endpoint's form, pointed at this server.
    std::string endpoint() const;

    // "normal", "204", "404", "empty", "stall", "hang", "drop" or "chunked"; empty: unchanged.
    void set_modes(const std::string& manifest, const std::string& package = "",
                   int stall_seconds = -1);
    // Requests seen since the last reset: [{"method","path","query","raw_query","headers"}].
    nlohmann::json requests();
    // Modes back to normal, stalled answers released, log cleared.
    void reset();

  private:
    nlohmann::json control(const std::string& path_and_query);

    std::string m_host;
    int m_port = 0;
    int m_pid = -1;
    int m_stdout = -1;
    // Under Wine the server tells its port through this file and ends when it is removed.
    std::filesystem::path m_port_file;
};

using velmora::testing::TempFolder;

// The parts that differ between a test process on the build machine and one under Wine, whose
// server and openssl still run as programs of the build machine.

// A path on the build machine (a source or tool path compiled into the tests), as this test
// process opens it.
std::filesystem::path host_path(const std::string& build_machine_path);
// A path of this test process, as the server and the shell on the build machine see it.
std::string server_path(const std::filesystem::path& path);
// Runs a POSIX shell command line on the build machine; whether it succeeded.
bool run_shell(const std::string& command_line);

} // namespace velmora::update::testing
