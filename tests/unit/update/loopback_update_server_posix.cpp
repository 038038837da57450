#include "loopback_update_server.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmora::update::testing {

std::string demo_certificate_pem() {
    std::ifstream file(VELMORA_DEMO_DIR "/certs/dev-cert.pem");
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
    out.stranger_cert = folder / "stranger.pem";
    out.stranger_key = folder / "stranger-key.pem";
    const std::string dir = "'" + folder.string() + "'";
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
        quiet;
    if (std::system(script.c_str()) != 0)
        ADD_FAILURE() << "could not make test certificates with openssl";
    return out;
}

LoopbackUpdateServer::LoopbackUpdateServer(const std::filesystem::path& updates_dir,
                                           const std::string& host,
                                           const std::filesystem::path& cert,
                                           const std::filesystem::path& key)
    : m_host(host) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    std::vector<std::string> args = {
        VELMORA_PYTHON, VELMORA_UPDATE_SERVER, "--updates", updates_dir.string(), "--host", host};
    if (!cert.empty()) {
        args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
    }
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, VELMORA_PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    m_stdout = pipe_fds[0];
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << VELMORA_UPDATE_SERVER;
        return;
    }
    m_pid = pid;

    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd fd{m_stdout, POLLIN, 0};
        if (poll(&fd, 1, 15000) <= 0) {
            ADD_FAILURE() << "the update server did not report its port";
            return;
        }
        char buffer[256];
        const ssize_t got = read(m_stdout, buffer, sizeof buffer);
        if (got <= 0) {
            ADD_FAILURE() << "the update server ended before it listened";
            return;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    if (line.starts_with("PORT "))
        m_port = std::stoi(line.substr(5));
    else
        ADD_FAILURE() << "unexpected output from the update server: " << line;
}

LoopbackUpdateServer::~LoopbackUpdateServer() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_stdout >= 0)
        close(m_stdout);
}

std::string LoopbackUpdateServer::origin() const {
    return "https://" + m_host + ":" + std::to_string(m_port);
}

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
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return success();
        });
    if (!status || *status != 200) {
        ADD_FAILURE() << "test control " << path_and_query
                      << " failed: " << (status ? std::to_string(*status) : status.error().message);
        return nullptr;
    }
    return nlohmann::json::parse(body, nullptr, false);
}

void LoopbackUpdateServer::set_modes(const std::string& manifest, const std::string& package,
                                     int stall_seconds) {
    std::string query;
    const auto add = [&query](const std::string& pair) {
        query += (query.empty() ? "?" : "&") + pair;
    };
    if (!manifest.empty())
        add("manifest=" + manifest);
    if (!package.empty())
        add("package=" + package);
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
