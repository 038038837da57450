#pragma once

#include "core/result.hpp"
#include "update/http_client.hpp"
#include "update/minisign.hpp"
#include "update/update_types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::update {

// The declared length of a body: visible ASCII only, decimal digits with an optional leading
// plus sign, within 64 bits. Anything else declares nothing.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value);

// The whole-number percentage of `total` that `received` makes, rounded half away from zero;
// none without a usable declared total.
std::optional<double> progress_percent(std::uint64_t received, std::optional<std::uint64_t> total);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view status_reason(long status);
// "`Download request failed with status: 404 Not Found`"
std::string download_status_message(long status);

// Counts received bytes against the declared total and says what to report for each chunk:
// a percentage only when it is a whole percent past the last one reported, so a download
// reports at most 101 times (0 to 100) however the connection cuts the body.
class ProgressCounter {
  public:
    explicit ProgressCounter(std::optional<std::uint64_t> total) : m_total(total) {}
    // The percentage to report after a chunk of `size` bytes, if any.
    std::optional<double> add(std::uint64_t size);
    std::uint64_t received() const { return m_received; }

  private:
    std::optional<std::uint64_t> m_total;
    std::uint64_t m_received = 0;
    std::optional<double> m_last_reported;
};

struct DownloadedPackage {
    std::filesystem::path file;
    std::uint64_t size = 0;
    // BLAKE2b-512 of the bytes as they arrived, for a prehashed signature.
    Digest digest{};
};

using ProgressHandler = std::function<void(double percent)>;

// Streams the update's package into `file` (created anew, mode 0600), hashing it on the way,
// and reports progress at each whole percent when the length was declared. The package never
// sits whole in memory. The connect, stall and rate limits and the ceiling of a body without a
// declared length come from `options`; there is no overall time limit.
Result<DownloadedPackage> download_package(const AvailableUpdate& update, HttpOptions options,
                                           const std::filesystem::path& file,
                                           const ProgressHandler& on_progress);

} // namespace velmora::update
