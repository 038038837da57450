/*
 * Checks which requests of http_get_streaming go through the proxy named in the environment and
 * which go straight to the server. ConnectProxy runs one thread that takes a client, records its
 * request line, connects to the update server and copies bytes both ways without reading the TLS
 * inside. The test sets the variables, makes one request and then takes the recorded lines, which
 * empties the list for the next case.
 */
#include "update/http_client.hpp"

#include "loopback_update_server.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

// Requests through a proxy named in the environment, end to end: a CONNECT proxy of the test's
// own relays the TLS connection to the loopback update server and notes each tunnel asked for.

namespace velmora::update {
namespace {

using testing::LoopbackUpdateServer;
using testing::TempFolder;
using velmora::testing::ScopedEnv;

class ConnectProxy {
  public:
    ConnectProxy() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port, which getsockname then reads back. Listening
        // starts before the thread does, so a client may connect as soon as the constructor has
        // returned.
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_listener, 8);
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: shutdown wakes a thread blocked in accept, join waits for it and for a
    // tunnel still open, and only then is the descriptor closed, so its number cannot be reused
    // while the thread still holds it.
    ~ConnectProxy() {
        m_stopping = true;
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return m_port; }
    std::vector<std::string> take_requests() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_requests, {});
    }

  private:
    void serve() {
        while (!m_stopping) {
            const int client = accept(m_listener, nullptr, nullptr);
            if (client < 0)
                return;
            // relay returns from several places without closing client; that is done here for each
            // of them.
            relay(client);
            close(client);
        }
    }

    // One tunnel at a time is all a test asks for.
    void relay(int client) {
        std::string head;
        char buffer[16384];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            head.append(buffer, static_cast<size_t>(got));
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // The line is noted before any answer goes out, so a test that has received its body
            // finds it in the list. The lock ends with this block, before the long relaying, so
            // take_requests does not wait for a tunnel.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(line);
        }
        // "CONNECT 127.0.0.1:1234 HTTP/1.1"
        const auto colon = line.rfind(':');
        const auto space = line.rfind(' ');
        if (!line.starts_with("CONNECT ") || colon == std::string::npos || space < colon)
            return;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(colon + 1))));
        const int server = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            close(server);
            return;
        }
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (write(client, ok.data(), ok.size()) < 0) {
            close(server);
            return;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // Ten seconds without traffic end the tunnel. If both sides are ready the client is served
        // first, and the next poll reports the server again.
        while (poll(fds, 2, 10000) > 0) {
            // A hang-up or error counts as ready too, so that the read returns 0 or fails and the
            // loop ends.
            const bool from_client = (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            const int from = from_client ? client : server;
            const int to = from_client ? server : client;
            const ssize_t got = read(from, buffer, sizeof buffer);
            if (got <= 0 || write(to, buffer, static_cast<size_t>(got)) != got)
                break;
        }
        close(server);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

TEST(HttpClientProxyTunnel, goes_through_the_proxy_unless_no_proxy_names_the_host) {
    TempFolder updates;
    updates.write("package.run", "package");
    LoopbackUpdateServer server(updates.path());
    ASSERT_TRUE(server.running());
    ConnectProxy proxy;
    const std::string proxy_port = std::to_string(proxy.port());
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";

    struct Case {
        std::string https_proxy;
        const char* no_proxy;
        bool through_proxy;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + proxy_port, nullptr, true},
        // Without a scheme a proxy is plain http.
        {"127.0.0.1:" + proxy_port, nullptr, true},
        {"http://127.0.0.1:" + proxy_port, "127.0.0.2,example.org", true},
        {"http://127.0.0.1:" + proxy_port, "example.org, 127.0.0.1", false},
        {"http://127.0.0.1:" + proxy_port, "*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.https_proxy + " no_proxy=" + (c.no_proxy ? c.no_proxy : "(unset)"));
        ScopedEnv https_proxy("https_proxy", c.https_proxy.c_str());
        ScopedEnv no_proxy("no_proxy", c.no_proxy);
        // Both spellings are controlled, so a NO_PROXY in the shell that runs the tests cannot
        // exempt 127.0.0.1.
        ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
        std::string body;
        auto status = http_get_streaming(
            server.origin() + "/updates/package.run", testing::demo_http_options(),
            [](const HttpResponseHead&) { return true; },
            [&](std::span<const unsigned char> chunk) -> Result<void> {
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return success();
            });
        ASSERT_TRUE(status.ok()) << status.error().message;
        EXPECT_EQ(body, "package");
        const auto requests = proxy.take_requests();
        if (c.through_proxy) {
            EXPECT_EQ(requests, std::vector<std::string>{tunnel});
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

} // namespace
} // namespace velmora::update
