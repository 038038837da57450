#include "config/app_config.hpp"

#include <cstdlib>

namespace velmora::config {

namespace {
constexpr const char* kUpdaterSection = "updater";
constexpr const char* kUpdatePath = "/api/public/desktop-update";
} // namespace

const nlohmann::json* AppConfiguration::service_section(const std::string& name) const {
    auto it = service_sections.find(name);
    return it == service_sections.end() ? nullptr : &*it;
}

std::string local_origin() {
    return std::string(kLocalScheme) + "://" + kLocalHost;
}

AppConfiguration make_app_configuration(const DeploymentSettings& settings,
                                        const std::string& version) {
    AppConfiguration config;
    config.product_name = kProductName;
    config.version = version;
    config.identifier = kIdentifier;
    config.deployment = settings;
    config.package =
        PackageMetadata{"velmora", version, "dunel",
                        "The desktop home for interactive learning experiences.", "velmora"};
    config.service_sections[kUpdaterSection] = {
        {"endpoints",
         {settings.hosting_origin + kUpdatePath + "?runtime=" + settings.update_runtime_token +
          "&target={{target}}&arch={{arch}}&current_version={{current_version}}"}},
        {"pubkey", settings.update_public_key},
        {"windows", {{"installMode", "passive"}}},
    };
    auto policy = AccessPolicy::resolve(settings, local_origin());
    if (policy)
        config.access_policy = std::move(*policy);
    return config;
}

} // namespace velmora::config
