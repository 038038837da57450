/*
 * Holds the plain data the updater passes around: the settings read from the configuration and the
 * description of an update that was found.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::update {

enum class InstallMode { BasicUi, Quiet, Passive };

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // Has no usable default: parse_updater_settings refuses a section without it.
    std::string pubkey;
    InstallMode install_mode = InstallMode::Passive;
    std::vector<std::string> installer_args;
    // While this is false, parse_updater_settings refuses endpoints whose scheme is not https.
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
    bool require_signed_version = false;
    bool allow_downgrades = false;
};

// A check that found a newer version.
struct AvailableUpdate {
    std::string version;         // normalised: no leading v
    std::string current_version;
    std::string download_url;
    std::string signature;       // base64 of the minisign signature file
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    nlohmann::json manifest;
    std::vector<std::pair<std::string, std::string>> request_headers;
    bool relaunch = true;
    // Held by value, so the update stays usable independently of where the settings came from.
    UpdaterSettings settings;
};

} // namespace velmora::update
