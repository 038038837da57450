/*
 * Gathers the parts of an HTTP GET that do not depend on the library doing the transfer: splitting
 * a URL into connection details, enforcing size, time and rate limits, reading header values and
 * wording the errors. For a body piece, deliver_body_piece checks the size, hands the bytes to the
 * caller's handler and then checks the pace; a transfer may also call the TransferLimits checks
 * itself. These return an error to stop with, or nothing to carry on. TransferLimits keeps rate
 * samples between calls, so one object serves one transfer.
 */
#include "update/http_client.hpp"

#include "config/app_config.hpp"
#include "config/url.hpp"
#include "update/http_client_limits.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

namespace velmora::update {
namespace detail {

// A relative URL is resolved against the base. Only http and https get through, and the secure
// flag set here also picks the default port.
Result<Target> target_of(const std::string& url, const config::Url* base) {
    auto parsed = config::Url::parse(url, base);
    if (!parsed)
        return make_error("URL rejected: " + parsed.error().message + ": " + url);
    Target target;
    if (parsed->scheme() == "https")
        target.secure = true;
    else if (parsed->scheme() != "http")
        return make_error("Protocol \"" + parsed->scheme() + "\" not supported");
    target.host = parsed->hostname();
    // An IPv6 host loses its URL brackets: "[::1]" becomes "::1". The size test leaves a bare "[]"
    // alone.
    if (target.host.size() > 2 && target.host.front() == '[')
        target.host = target.host.substr(1, target.host.size() - 2);
    if (target.host.empty())
        return make_error("URL rejected: no host part: " + url);
    const std::string port = parsed->port();
    // An empty port means the scheme's default. std::stoi throws on text that is not a number, so
    // this relies on the URL parser having let only numeric ports through.
    target.port = port.empty() ? (target.secure ? 443 : 80) : std::stoi(port);
    target.path_and_query = parsed->pathname() + parsed->search();
    // A fragment is for the client alone and is not part of an HTTP request, so it is dropped
    // before the URL is written out again.
    parsed->set_fragment_raw(std::nullopt);
    target.url = parsed->href();
    return target;
}

std::optional<Error> TransferLimits::check_body_size(std::uint64_t received, std::uint64_t more,
                                                     std::optional<std::uint64_t> declared) const {
    const std::uint64_t total = received + more;
    // A declared length replaces the ceiling, however large it is. With 100 declared and 90
    // received, 10 more bytes pass and 11 are refused. A body that ends short is not noticed here.
    if (declared) {
        if (total > *declared)
            return make_error(longer_than_declared_message(*declared));
        return std::nullopt;
    }
    if (m_options->undeclared_body_ceiling > 0 && total > m_options->undeclared_body_ceiling)
        return make_error(body_ceiling_message(m_options->undeclared_body_ceiling));
    return std::nullopt;
}

// Takes the running total of bytes, not the size of one piece. Limits are noticed only when this
// is called, so a transfer has to call it regularly, also while no data arrives.
std::optional<Error> TransferLimits::check_pace(std::uint64_t received_now) {
    const auto now = Clock::now();
    if (m_options->time_limit.count() > 0 && now - m_started >= m_options->time_limit)
        return make_error(time_limit_message(m_options->time_limit));
    if (m_options->min_average_rate == 0 || m_options->rate_window.count() <= 0)
        return std::nullopt;
    // The first sample is the start with zero bytes, so time spent before the first call counts
    // towards the rate as well.
    if (m_samples.empty())
        m_samples.emplace_back(m_started, 0);
    const auto window_start = now - m_options->rate_window;
    // Keep the newest sample at or before the window's start: the rate is measured from it.
    while (m_samples.size() > 1 && m_samples[1].first <= window_start)
        m_samples.pop_front();
    // No verdict falls until a sample is at least one window old, which spares a slow start. With
    // a floor of 1000 bytes per second and a 60-second window, 59000 bytes in the first 60 seconds
    // fail and 60000 pass.
    if (m_samples.front().first <= window_start) {
        // The kept sample can be somewhat older than the window, so the floor is scaled by the
        // real time since it and not by the window's length.
        const auto seconds = std::chrono::duration<double>(now - m_samples.front().first).count();
        const auto moved = received_now - m_samples.front().second;
        if (static_cast<double>(moved) < static_cast<double>(m_options->min_average_rate) * seconds)
            return make_error(
                slow_transfer_message(m_options->min_average_rate, m_options->rate_window));
    }
    // A few dozen samples per window are plenty, however often the transfer reports.
    if (now - m_samples.back().first >= m_options->rate_window / 32)
        m_samples.emplace_back(now, received_now);
    return std::nullopt;
}

// Returns nothing when the transfer may go on. Exceptions from the handler become errors here, so
// they do not travel through the transfer code that called.
std::optional<Error> deliver_body_piece(TransferLimits& limits, std::uint64_t& received,
                                        std::optional<std::uint64_t> declared,
                                        const ChunkHandler& on_chunk,
                                        std::span<const unsigned char> piece) {
    // Checked before the handler runs, so a piece that breaks the limit is refused whole and none
    // of it is delivered.
    if (auto refused = limits.check_body_size(received, piece.size(), declared))
        return refused;
    received += piece.size();
    try {
        VELMORA_TRY(on_chunk(piece));
    } catch (const std::exception& error) {
        return make_error(error.what());
    } catch (...) {
        return make_error("the response could not be handled");
    }
    // Comes last, so the time the handler took counts towards the time limit and the rate.
    return limits.check_pace(received);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    // Stops at the signed 64-bit maximum, unlike the function of the same name outside detail,
    // which uses the full unsigned range. 9223372036854775807 is accepted; a last digit of 8 is
    // refused before the multiplication.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (kMax - digit) / 10)
            return std::nullopt;
        length = length * 10 + digit;
    }
    return length;
}

bool names_chunked(std::string_view value) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A substring search, so a list such as "gzip, Chunked" counts too.
    return lower.find("chunked") != std::string::npos;
}

std::string trim_http_whitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    // Cannot fail, since a character to keep was found above. For " 42\r\n" first is 1 and last is
    // 2, which gives "42".
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace detail

std::string describe_size(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, const char*> kUnits[] = {
        {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
    for (const auto& [unit, name] : kUnits) {
        // Units run from large to small and only exact multiples use them: 3145728 is "3 MiB", but
        // 1536 stays "1536 bytes". Without the first test, zero would come out as "0 GiB".
        if (bytes >= unit && bytes % unit == 0)
            return std::to_string(bytes / unit) + " " + name;
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string describe_duration(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    // Whole seconds only, so no precision is lost: 1500 stays "1500 ms".
    if (ms % 1000 != 0)
        return std::to_string(ms) + " ms";
    return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

std::string time_limit_message(std::chrono::milliseconds limit) {
    return "The update server did not finish its answer within " + describe_duration(limit);
}

std::string slow_transfer_message(std::uint64_t bytes_per_second,
                                  std::chrono::milliseconds window) {
    return "The download was slower than " + describe_size(bytes_per_second) + "/s for " +
           describe_duration(window);
}

std::string body_ceiling_message(std::uint64_t ceiling) {
    return "The download did not declare its length and grew past " + describe_size(ceiling);
}

std::string longer_than_declared_message(std::uint64_t declared) {
    return "The server sent more than the " + describe_size(declared) + " it declared";
}

// Time limits, the rate floor and the body ceiling keep the defaults of HttpOptions, under which
// the last two and the overall limit are off. A caller that needs them sets them on the result.
HttpOptions http_options_from(const UpdaterSettings& settings,
                              const config::DeploymentSettings& deployment) {
    HttpOptions options;
    options.user_agent = deployment.updater_user_agent;
    options.extra_ca_pem = deployment.dev_certificate_pem;
    options.accept_invalid_certs = settings.dangerous_accept_invalid_certs;
    options.accept_invalid_hostnames = settings.dangerous_accept_invalid_hostnames;
    return options;
}

} // namespace velmora::update
