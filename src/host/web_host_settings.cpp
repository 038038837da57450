#include "host/web_host_settings.hpp"

#include "config/url.hpp"
#include "config/user_folders.hpp"

namespace velmora::host {

namespace {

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

// Answers every request on the local content origin from the embedded table.
Result<config::LocalResponse> serve_local(std::string_view uri) {
    auto url = config::Url::parse(uri);
    if (!url || url->hostname() != config::kLocalHost)
        return make_error("no such local content");
    return config::LocalContent::embedded().serve(uri);
}

} // namespace

Result<HostSettings> make_host_settings(const config::AppConfiguration& config) {
    HostSettings settings;
    VELMORA_TRY(settings.data_folder, config::user_data_folder(config.identifier));
    VELMORA_TRY(settings.cache_folder, config::user_cache_folder(config.identifier));
    settings.local_scheme = config::kLocalScheme;
    settings.serve_local = serve_local;
    settings.trusted_certificate_pem = config.deployment.dev_certificate_pem;
    if (!settings.trusted_certificate_pem.empty()) {
        for (const auto& origin : {config.deployment.site_origin, config.deployment.site_origin_www,
                                   config.deployment.hosting_origin}) {
            if (auto host = host_of(origin); !host.empty())
                settings.trusted_certificate_hosts.push_back(std::move(host));
        }
    }
    return settings;
}

std::vector<std::string> preferred_languages(const std::vector<std::string>& names) {
    std::vector<std::string> languages;
    for (const auto& name : names) {
        // Encodings and modifiers ("de_DE.UTF-8", "ca_ES@valencia") come with plain forms in the
        // same list; "C" and "POSIX" name no language.
        if (name.empty() || name == "C" || name == "POSIX" ||
            name.find_first_of(".@") != std::string::npos)
            continue;
        languages.push_back(name);
    }
    return languages;
}

} // namespace velmora::host
