#include "update/address.hpp"

#include "config/url.hpp"
#include "update/percent_encoding.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::update {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

// The installer part of a platform key, for the bundle types that have one.
std::string installer_of(std::string_view bundle_type) {
    for (const char* known : {"deb", "rpm", "appimage", "msi", "nsis"}) {
        if (bundle_type == known)
            return known;
    }
    return {};
}

constexpr const char* build_target() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

constexpr const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// The packaging step may record the package kind at build time; a build without a marker, or
// with one that is not a known kind, reports "unknown".
std::string build_bundle_type() {
#ifdef VELMORA_BUNDLE_TYPE
    if (const std::string kind = installer_of(VELMORA_BUNDLE_TYPE); !kind.empty())
        return kind;
#endif
    return "unknown";
}

// Schemes of transfer protocols an update address may plausibly name. Anything else (a scheme
// made of a placeholder's value, say) is a broken address, caught here rather than at the request.
bool is_transfer_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 25> kSchemes{
        "dict",  "file", "ftp",   "ftps", "gopher", "gophers", "http", "https", "imap",
        "imaps", "ldap", "ldaps", "mqtt", "pop3",   "pop3s",   "rtmp", "rtsp",  "scp",
        "sftp",  "smb",  "smbs",  "smtp", "smtps",  "telnet",  "tftp"};
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end();
}

// Stricter than a browser: an address with a blank, a control character, a backslash or no host
// is a typo or a forgery, so it is refused instead of being escaped or repaired on the way.
Result<config::Url> parse_strict(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '\\')
            return make_error("the address contains a blank, a control character or a backslash");
    }
    VELMORA_TRY(auto url, config::Url::parse(text));
    if (!is_transfer_scheme(url.scheme()))
        return make_error("the address's scheme \"" + url.scheme() + "\" is not supported");
    if (url.has_opaque_path())
        return make_error("the address has no host part");
    if (url.scheme() != "file" && url.hostname().empty())
        return make_error("the address has no host part");
    return url;
}

} // namespace

std::vector<std::string> CheckParameters::platform_keys() const {
    std::vector<std::string> keys;
    const std::string base = target + "-" + arch;
    if (const std::string installer = installer_of(bundle_type); !installer.empty())
        keys.push_back(base + "-" + installer);
    keys.push_back(base);
    return keys;
}

CheckParameters current_check_parameters(std::string version) {
    return CheckParameters{std::move(version), build_target(), build_arch(), build_bundle_type()};
}

Result<std::string> build_check_address(std::string_view endpoint, const CheckParameters& params) {
    const std::string version = percent_encode_query_value(params.current_version);
    const std::string bundle_type = params.bundle_type.empty() ? "unknown" : params.bundle_type;
    // The encoded forms come first: a URL library may already have escaped the braces.
    const std::array<std::pair<std::string_view, std::string_view>, 8> replacements{{
        {"%7B%7Bcurrent_version%7D%7D", version},
        {"%7B%7Btarget%7D%7D", params.target},
        {"%7B%7Barch%7D%7D", params.arch},
        {"%7B%7Bbundle_type%7D%7D", bundle_type},
        {"{{current_version}}", version},
        {"{{target}}", params.target},
        {"{{arch}}", params.arch},
        {"{{bundle_type}}", bundle_type},
    }};
    std::string address(endpoint);
    for (const auto& [placeholder, value] : replacements)
        address = replace_all(std::move(address), placeholder, value);
    return parse_absolute_url(address);
}

Result<std::string> parse_absolute_url(std::string_view text) {
    VELMORA_TRY(auto url, parse_strict(text));
    return url.href();
}

std::string url_scheme(std::string_view text) {
    auto url = parse_strict(text);
    return url ? url->scheme() : std::string();
}

} // namespace velmora::update
