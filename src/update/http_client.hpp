#pragma once

// The update component's one way onto the network: a GET whose body is streamed to a callback.
//
// How to use it:
//
//     HttpOptions options = http_options_from(settings, deployment);  // or fill it by hand
//     options.headers.emplace_back("Accept", "application/octet-stream");
//     auto status = http_get_streaming(
//         url, options,
//         [&](const HttpResponseHead& head) {
//             // Runs once, before any body byte, with the final response (after redirects).
//             // Return false to skip the body; the call then succeeds with head.status.
//             declared = head.declared_length;
//             return head.status >= 200 && head.status <= 299;
//         },
//         [&](std::span<const unsigned char> chunk) -> Result<void> {
//             // One call per piece the connection delivers. An error aborts the transfer and
//             // http_get_streaming returns that same error.
//             return file.write(chunk);
//         });
//     if (!status) ...  // status.error().message is the text a page may see
//
// If the head callback ran and the call still failed, the failure happened while the body was
// being read (a dropped or stalled connection); before that, the request could not be sent.
//
// Every call makes its own handles (a libsoup session on its own main context on Linux, WinHTTP
// on Windows), so calls from different threads share nothing. The proxy variables (https_proxy,
// no_proxy, ...) are honoured on both; on Windows a request they leave alone follows the system's
// proxy settings. Certificates are checked against the system store plus `extra_ca_pem`.
//
// No overall time limit applies unless `time_limit` is set; a download instead ends when its
// average rate over `rate_window` stays below `min_average_rate`, so a large package over a
// slow but honest link still finishes while a trickle does not hold the program for ever.

#include "core/result.hpp"
#include "update/update_types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora::config {
struct DeploymentSettings;
}

namespace velmora::update {

struct HttpOptions {
    std::string user_agent;
    // Sent as given; a header named here replaces the client's own default of that name.
    std::vector<std::pair<std::string, std::string>> headers;
    // PEM certificates trusted in addition to the system's (a demo or test server's).
    std::string extra_ca_pem;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // Time for the TCP connect and the TLS handshake together.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    // A transfer slower than stall_bytes_per_second for stall_time is abandoned.
    std::chrono::milliseconds stall_time{std::chrono::seconds(120)};
    long stall_bytes_per_second = 1;
    // The whole request, connect to last byte; zero: no limit.
    std::chrono::milliseconds time_limit{0};
    // Bytes per second that must arrive on average over every `rate_window`; zero: no floor.
    std::uint64_t min_average_rate = 0;
    std::chrono::milliseconds rate_window{std::chrono::seconds(60)};
    // A body without a declared length may grow to this many bytes; zero: no ceiling.
    std::uint64_t undeclared_body_ceiling = 0;
};

// The redirects one request follows before it gives up.
inline constexpr long kMaxRedirects = 10;

struct HttpResponseHead {
    long status = 0;
    // The raw value of the final response's Content-Length header, if it had one.
    std::optional<std::string> content_length;
    // The body length the transfer goes by: none when the body is chunked or its end is the end
    // of the connection. A body never runs past it.
    std::optional<std::uint64_t> declared_length;
    // Every header of the final response, names as the server wrote them (libsoup gives the
    // names it knows in their usual case).
    std::vector<std::pair<std::string, std::string>> headers;
};

using HeadHandler = std::function<bool(const HttpResponseHead&)>;
using ChunkHandler = std::function<Result<void>(std::span<const unsigned char>)>;

// Returns the final status, or the transfer's error text. When the final response's head had
// fully arrived before a failure, the head handler has run, even if no body byte came.
Result<long> http_get_streaming(const std::string& url, const HttpOptions& options,
                                const HeadHandler& on_head, const ChunkHandler& on_chunk);

// The texts of the limits above, for the pages and for tests.
std::string time_limit_message(std::chrono::milliseconds limit);
std::string slow_transfer_message(std::uint64_t bytes_per_second, std::chrono::milliseconds window);
std::string body_ceiling_message(std::uint64_t ceiling);
std::string longer_than_declared_message(std::uint64_t declared);
// "2 GiB", "16 MiB", "1 KiB", "1000 bytes"
std::string describe_size(std::uint64_t bytes);
// "60 seconds", "1 second", "250 ms"
std::string describe_duration(std::chrono::milliseconds duration);

// Options for an update request: the configured User-Agent, the dev certificate and the
// dangerous settings. Callers add their Accept header.
HttpOptions http_options_from(const UpdaterSettings& settings,
                              const config::DeploymentSettings& deployment);

} // namespace velmora::update
