#pragma once

#include "config/access_policy.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora::config {

// Values that belong to a deployment, compiled in from the build's settings.
struct DeploymentSettings {
    std::string site_origin;
    std::string site_origin_www;
    std::string hosting_origin;
    std::string update_public_key;
    std::string update_runtime_token;
    std::string updater_user_agent;
    // PEM text of a demo or test server's certificate; empty in a release build.
    std::string dev_certificate_pem;
};

struct PackageMetadata {
    std::string name;
    std::string version; // semantic version text
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    DeploymentSettings deployment;
    PackageMetadata package;
    // Service name to its settings; only "updater" has a section.
    nlohmann::json service_sections = nlohmann::json::object();
    AccessPolicy access_policy;

    const nlohmann::json* service_section(const std::string& name) const;
};

inline constexpr const char* kIdentifier = "com.dunel.velmora";
inline constexpr const char* kProductName = "velmora";
// WebView2 answers plain http requests itself; WebKitGTK lets a program answer only a scheme of
// its own, so there the local content takes one.
#ifdef _WIN32
inline constexpr const char* kLocalScheme = "http";
#else
inline constexpr const char* kLocalScheme = "velmora";
#endif
inline constexpr const char* kLocalHost = "offline.localhost";

// The settings this build was configured with.
const DeploymentSettings& build_deployment_settings();
const std::string& build_version();

// Assembles the fixed configuration from deployment settings; tests pass their own. Fails with
// the reason when a setting cannot serve the access policy: a program built with it would start
// and refuse every page call without a word.
Result<AppConfiguration> make_app_configuration(const DeploymentSettings& settings,
                                                const std::string& version);

// Whether `value` is an origin the access policy can match pages against: https, a host and an
// optional port, written as a browser reports it. `name` names the setting in the reason.
Result<void> check_deployment_origin(const std::string& name, const std::string& value);

// The local content origin: the program's own URI scheme and host.
std::string local_origin();

} // namespace velmora::config
