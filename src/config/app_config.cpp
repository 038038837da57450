/*
 * Turns a build's deployment settings into the configuration the program runs with. The three
 * origins are checked first, because the update address and the access policy's patterns are both
 * made by appending text to them; the first failure ends the work and its reason goes back to the
 * caller.
 */
#include "config/app_config.hpp"

#include "config/url.hpp"

#include <cstdlib>

namespace velmora::config {

namespace {
constexpr const char* kUpdaterSection = "updater";
constexpr const char* kUpdatePath = "/api/public/desktop-update";
} // namespace

// The pointer leads into this configuration's own JSON, so it lasts only as long as that section
// stays in place; an unknown name gives null.
const nlohmann::json* AppConfiguration::service_section(const std::string& name) const {
    auto it = service_sections.find(name);
    return it == service_sections.end() ? nullptr : &*it;
}

std::string local_origin() {
    return std::string(kLocalScheme) + "://" + kLocalHost;
}

Result<void> check_deployment_origin(const std::string& name, const std::string& value) {
    auto refuse = [&](const std::string& reason) {
        return make_error("the deployment setting " + name + " `" + value + "` " + reason);
    };
    // Checked before parsing because URL syntax would read `host:8443` as a scheme `host` with a
    // path, and the reason given would mislead.
    if (value.find("://") == std::string::npos)
        return refuse("has no scheme: write it as https://host or https://host:port");
    auto url = Url::parse(value);
    if (!url)
        return refuse("is not a URL: " + url.error().message);
    if (url->scheme() != "https")
        return refuse("is not https: pages of other schemes are never admitted");
    if (!url->username().empty() || !url->password().empty())
        return refuse("names a user: an origin is a scheme, a host and a port");
    if (url->pathname() != "/" || url->query() || url->fragment())
        return refuse("has a path, query or fragment: an origin is a scheme, a host and a port");
    // Pages' origins are compared as the browser writes them: lower-case host, no default port,
    // no trailing slash.
    if (url->origin() != value)
        return refuse("is not written as a browser reports it: write `" + url->origin() + "`");
    return success();
}

Result<AppConfiguration> make_app_configuration(const DeploymentSettings& settings,
                                                const std::string& version) {
    for (const auto& [name, value] : {std::pair{"SiteOrigin", &settings.site_origin},
                                      std::pair{"SiteOriginWww", &settings.site_origin_www},
                                      std::pair{"HostingOrigin", &settings.hosting_origin}}) {
        VELMORA_TRY(check_deployment_origin(name, *value));
    }
    AppConfiguration config;
    config.product_name = kProductName;
    config.version = version;
    config.identifier = kIdentifier;
    config.deployment = settings;
    config.package =
        PackageMetadata{"velmora", version, "dunel",
                        "The desktop home for interactive learning experiences.", "velmora"};
    // The braces around the address make a one-element array, those around installMode an object.
    // The double-braced names stay in the text as placeholders; nothing here fills them in.
    config.service_sections[kUpdaterSection] = {
        {"endpoints",
         {settings.hosting_origin + kUpdatePath + "?runtime=" + settings.update_runtime_token +
          "&target={{target}}&arch={{arch}}&current_version={{current_version}}"}},
        {"pubkey", settings.update_public_key},
        {"windows", {{"installMode", "passive"}}},
    };
    VELMORA_TRY(auto policy, AccessPolicy::resolve(settings, local_origin()));
    config.access_policy = std::move(policy);
    return config;
}

} // namespace velmora::config
