/*
 * Sets up WebKitGTK for the host: where a profile lives on disk, the web context that uses it, and
 * the settings of a view. create_web_context takes its folders from profile_paths, then builds the
 * data manager, the context and the cookie storage in that order, since each needs the one before.
 * A development certificate in the configuration is accepted only for the hosts of the configured
 * origins.
 */
#include "host/host_settings.hpp"

#include <cstdlib>

namespace velmora::host {

using shell::gtk::GErrorOut;
using shell::gtk::GErrorPtr;
using shell::gtk::GObjectPtr;

namespace {

// An unset, empty or relative value falls through to the home folder: XDG_CACHE_HOME=cache gives
// .cache below $HOME.
std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/')
        return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / fallback;
}

// Text without "://" gives an empty host, which the caller skips. The last colon starts the port,
// so "localhost:8443" after the scheme becomes "localhost"; a "]" marks a bracketed IPv6 address,
// which has colons of its own, and that text stays whole.
std::string host_of(const std::string& origin) {
    auto start = origin.find("://");
    if (start == std::string::npos)
        return {};
    std::string host = origin.substr(start + 3);
    if (auto port = host.rfind(':');
        port != std::string::npos && host.find(']') == std::string::npos)
        host.resize(port);
    return host;
}

} // namespace

ProfilePaths profile_paths(const std::string& identifier) {
    return {xdg_dir("XDG_DATA_HOME", ".local/share") / identifier,
            xdg_dir("XDG_CACHE_HOME", ".cache") / identifier};
}

Result<GObjectPtr<WebKitWebContext>> create_web_context(const config::AppConfiguration& config) {
    auto paths = profile_paths(config.identifier);
    // With an error_code, create_directories reports failure here instead of throwing, and a
    // folder that already exists is no error.
    std::error_code error;
    std::filesystem::create_directories(paths.data, error);
    if (error)
        return make_error("cannot create the profile folder " + paths.data.string() + ": " +
                          error.message());
    std::filesystem::create_directories(paths.cache, error);

    // Adopts the new reference.
    GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", paths.data.c_str(),
                     "base-cache-directory", paths.cache.c_str(), nullptr)));
    GObjectPtr<WebKitWebContext> context(
        webkit_web_context_new_with_website_data_manager(data_manager.get()));

    // Cookies persist only with a persistent store of their own.
    auto cookies_file = paths.data / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(context.get()), cookies_file.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    const auto& pem = config.deployment.dev_certificate_pem;
    if (!pem.empty()) {
        GErrorPtr tls_error;
        // The GErrorOut temporary hands the error to tls_error when this statement ends, so the
        // check below can already read its message.
        GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(
            pem.c_str(), static_cast<gssize>(pem.size()), GErrorOut(tls_error)));
        if (!certificate)
            return make_error(std::string("the built-in development certificate does not load: ") +
                              (tls_error ? tls_error->message : "unknown error"));
        for (const auto& origin : {config.deployment.site_origin, config.deployment.site_origin_www,
                                   config.deployment.hosting_origin}) {
            auto host = host_of(origin);
            if (!host.empty())
                webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(),
                                                                  host.c_str());
        }
    }
    return context;
}

void configure_web_view(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
}

} // namespace velmora::host
