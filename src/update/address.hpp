#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

// What a check tells the update service about the running program.
struct CheckParameters {
    std::string current_version; // semantic version text
    std::string target;          // operating system: "linux", "windows", "macos"
    std::string arch;            // "x86_64", "aarch64", ...
    std::string bundle_type;     // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"

    // The keys a static manifest is searched for, most specific first.
    std::vector<std::string> platform_keys() const;
};

// The parameters of this build, with the given running version.
CheckParameters current_check_parameters(std::string version);

// Fills the placeholders of an endpoint and parses the result. The error is the URL
// parser's text.
Result<std::string> build_check_address(std::string_view endpoint, const CheckParameters& params);

// Parses an absolute URL (scheme and host required) and returns its normalised text.
Result<std::string> parse_absolute_url(std::string_view text);

// The scheme of an absolute URL, lower case; empty if the text does not parse.
std::string url_scheme(std::string_view text);

} // namespace velmora::update
