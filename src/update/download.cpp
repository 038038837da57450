/*
 * Streams an update package from its URL into a new file while hashing and counting the same
 * bytes. One GET drives it through two callbacks: the head callback turns away answers outside 2xx
 * and fixes the total for progress, then the chunk callback counts, reports, hashes and writes
 * each piece in that order. The output file is opened before the request and closed before a
 * result is built, so a returned package has passed every step. Small helpers turn lengths into
 * percentages and status codes into error text.
 */
#include "update/download.hpp"

#include "update/package_files.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace velmora::update {
namespace {

constexpr const char* kAcceptHeader = "Accept";
constexpr const char* kPackageMediaType = "application/octet-stream";

struct Reason {
    long status;
    std::string_view phrase;
};

// Searched from the top by status_reason, so the order is only for reading. A code left out, such
// as 306 or 425, gets the fallback text.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The four-iterator std::equal also compares lengths, so "Accept" and "Accept-Language" differ.
// The casts matter because std::tolower is undefined for negative char values.
bool same_header_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) {
    if (!value)
        return std::nullopt;
    std::string_view text = *value;
    // Nothing is trimmed: " 42" declares nothing, because a space lies below 0x21.
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
        return std::nullopt;
    if (text.front() == '+')
        text.remove_prefix(1);
    // A lone "+" is empty by now and must not come out as zero.
    if (text.empty())
        return std::nullopt;
    std::uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap to a small length. With
        // number at 1844674407370955161, a digit 5 still fits and gives exactly the 64-bit
        // maximum, while a digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

// Rounding means 100 can be returned before the last byte: 997 of 1000 is 99.7 and gives 100. Do
// not take it as the sign of a finished download.
std::optional<double> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    // A declared length of zero gives no fraction to report.
    if (!total || *total == 0)
        return std::nullopt;
    // The transfer stops a body at its declared length; the cap keeps a page's bar sane should
    // a count ever run past it.
    return std::min(
        100.0, std::round(static_cast<double>(received) / static_cast<double>(*total) * 100.0));
}

std::string_view status_reason(long status) {
    for (const auto& reason : kReasons) {
        if (reason.status == status)
            return reason.phrase;
    }
    return "<unknown status code>";
}

std::string download_status_message(long status) {
    return "`Download request failed with status: " + std::to_string(status) + " " +
           std::string(status_reason(status)) + "`";
}

// The count grows even when nothing is reported, so received() stays exact. With a total of 1000
// and chunks of 4 bytes, the first makes 0.4 percent and reports 0, the second makes 0.8 and
// reports 1, and the third makes 1.2, rounds to 1 again and stays quiet.
std::optional<double> ProgressCounter::add(std::uint64_t size) {
    m_received += size;
    const auto percent = progress_percent(m_received, m_total);
    // Pages hear each whole percent once: a server sending one byte at a time must not turn
    // into one event per byte crossing into every page.
    if (!percent || (m_last_reported && *percent <= *m_last_reported))
        return std::nullopt;
    m_last_reported = percent;
    return percent;
}

// The options are taken by value, so the headers added here stay out of the caller's copy.
Result<DownloadedPackage> download_package(const AvailableUpdate& update, HttpOptions options,
                                           const std::filesystem::path& file,
                                           const ProgressHandler& on_progress) {
    bool has_accept = false;
    for (const auto& header : update.request_headers) {
        // An Accept header that comes with the update, in any letter case, suppresses the default
        // one below.
        has_accept = has_accept || same_header_name(header.first, kAcceptHeader);
        options.headers.push_back(header);
    }
    if (!has_accept)
        options.headers.emplace_back(kAcceptHeader, kPackageMediaType);

    // Created before the request, so a file that cannot be made ends the call without any network
    // traffic.
    VELMORA_TRY(auto out, PackageWriter::create(file));

    std::optional<ProgressCounter> counter;
    Blake2b512 hasher;
    VELMORA_TRY(auto status, http_get_streaming(
                                 update.download_url, options,
                                 [&](const HttpResponseHead& head) {
                                     // Returning false skips the body, so an error page is neither
                                     // hashed nor written. The request itself still succeeds, and
                                     // the status check after it produces the error.
                                     if (!is_success(head.status))
                                         return false;
                                     // The length the transfer reads by, not the header's text:
                                     // with chunked coding Content-Length is ignored, and progress
                                     // against it would run past 100.
                                     counter.emplace(head.declared_length);
                                     return true;
                                 },
                                 [&](std::span<const unsigned char> chunk) -> Result<void> {
                                     // A counter without a total still yields the package size,
                                     // but no percentages.
                                     if (!counter)
                                         counter.emplace(std::nullopt);
                                     // The handler may be empty, hence the second test. The report
                                     // goes out before this chunk is hashed and written, so a
                                     // percentage speaks of bytes received, not of bytes stored.
                                     if (const auto percent = counter->add(chunk.size());
                                         percent && on_progress)
                                         on_progress(*percent);
                                     hasher.update(chunk);
                                     return out.write(chunk);
                                 }));
    if (!is_success(status))
        return make_error(download_status_message(status));
    // The package is described only once closing has succeeded; an error here fails the whole
    // download.
    VELMORA_TRY(out.close());

    // An empty 2xx body gets here without a single chunk: the size is 0 and the digest is that of
    // empty input.
    DownloadedPackage package;
    package.file = file;
    package.size = counter ? counter->received() : 0;
    package.digest = hasher.finish();
    return package;
}

} // namespace velmora::update
