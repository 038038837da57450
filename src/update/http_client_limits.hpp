#pragma once

// What every form of http_get_streaming shares, whatever library moves the bytes: how an address
// becomes a request's target, and the limits it enforces the same way (the declared length, the
// ceiling of an undeclared body, the time limit and the rate floor). Internal to the update
// component.

#include "core/result.hpp"
#include "update/http_client.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::config {
class Url;
}

namespace velmora::update::detail {

// Where one hop of a request goes.
struct Target {
    std::string url; // without its fragment
    bool secure = false;
    std::string host; // without the brackets of an IPv6 literal
    int port = 0;
    std::string path_and_query;

    std::string host_and_port() const { return host + " port " + std::to_string(port); }
};

// Reads an address with the program's own URL parser (resolved against `base` for a redirect's
// Location); only http and https.
Result<Target> target_of(const std::string& url, const config::Url* base = nullptr);

class TransferLimits {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TransferLimits(const HttpOptions& options)
        : m_options(&options), m_started(Clock::now()) {}

    // Whether `more` bytes on top of `received` still fit the declared length, or the ceiling
    // when none was declared.
    std::optional<Error> check_body_size(std::uint64_t received, std::uint64_t more,
                                         std::optional<std::uint64_t> declared) const;

    // The time limit and the rate floor, given the body bytes received so far. Cheap enough to
    // run after every read.
    std::optional<Error> check_pace(std::uint64_t received_now);

  private:
    const HttpOptions* m_options;
    Clock::time_point m_started;
    // (time, body bytes so far), oldest first, reaching back one rate window.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_samples;
};

// Hands one piece of the body to the caller, within the limits: the declared length (or the
// ceiling) before, the time limit and rate floor after. `received` counts the body bytes so far
// and grows by the piece; an exception from the handler becomes its error.
std::optional<Error> deliver_body_piece(TransferLimits& limits, std::uint64_t& received,
                                        std::optional<std::uint64_t> declared,
                                        const ChunkHandler& on_chunk,
                                        std::span<const unsigned char> piece);

// The Content-Length value as a body length: decimal digits only (an optional leading plus
// sign), fitting in 63 bits; anything else is no usable length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// A Transfer-Encoding value that names the chunked coding.
bool names_chunked(std::string_view value);

std::string trim_http_whitespace(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

} // namespace velmora::update::detail
