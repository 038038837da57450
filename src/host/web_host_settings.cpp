#include "host/web_host_settings.hpp"

#include "config/url.hpp"
#include "config/user_folders.hpp"

#include <algorithm>
#include <cctype>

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

// "de-AT" and "de_at" name what "de_AT" names.
std::string language_key(std::string_view name) {
    std::string key;
    for (char c : name)
        key += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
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

std::vector<std::string> spelling_languages(const std::vector<std::string>& names,
                                            const std::vector<std::string>& available) {
    std::vector<std::string> chosen;
    auto add = [&chosen](const std::string& dictionary) {
        if (std::find(chosen.begin(), chosen.end(), dictionary) == chosen.end())
            chosen.push_back(dictionary);
    };
    for (const auto& name : preferred_languages(names)) {
        const std::string key = language_key(name);
        auto exact = std::find_if(available.begin(), available.end(),
                                  [&](const std::string& d) { return language_key(d) == key; });
        if (exact != available.end()) {
            add(*exact);
            continue;
        }
        // Only a bare language widens to its territories ("en_US" does not stand for "en_GB"),
        // and only where no territory of it is chosen yet: "en_US" before "en" keeps "en_US".
        if (key.find('_') != std::string::npos)
            continue;
        const bool covered = std::any_of(chosen.begin(), chosen.end(), [&](const std::string& d) {
            return language_key(d).starts_with(key + "_");
        });
        if (covered)
            continue;
        for (const auto& dictionary : available)
            if (language_key(dictionary).starts_with(key + "_"))
                add(dictionary);
    }
    return chosen;
}

} // namespace velmora::host
