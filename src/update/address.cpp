#include "update/address.hpp"

#include "update/percent_encoding.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <utility>

namespace velmora::update {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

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
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return make_error("out of memory");
    // curl_url_set reads a C string, so an embedded NUL would silently cut the text short.
    if (text.find('\0') != std::string_view::npos)
        return make_error("Malformed input to a URL function");
    const std::string owned(text);
    if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
        code != CURLUE_OK)
        return make_error(curl_url_strerror(code));
    char* raw = nullptr;
    if (const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); code != CURLUE_OK)
        return make_error(curl_url_strerror(code));
    std::unique_ptr<char, CurlTextDeleter> normalised(raw);
    return std::string(normalised.get());
}

std::string url_scheme(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || text.find('\0') != std::string_view::npos)
        return {};
    const std::string owned(text);
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
        return {};
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK)
        return {};
    std::unique_ptr<char, CurlTextDeleter> scheme(raw);
    return std::string(scheme.get());
}

} // namespace velmora::update
