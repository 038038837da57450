/*
 * Turns the updater's JSON section into UpdaterSettings. parse_updater_settings looks up each key
 * through find_key, checks its type and copies the value out; the first error ends the parse, so
 * callers get either complete settings or a message naming the problem. Unknown keys are ignored,
 * and keys left out keep the defaults of UpdaterSettings, except for the required public key.
 */
#include "update/updater_settings.hpp"

#include "update/address.hpp"

#include <optional>
#include <string>

namespace velmora::update {
namespace {

constexpr const char* kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

using Json = nlohmann::json;

// The value under `name` or its alternative spelling; both at once is refused so a section
// cannot say two different things about one setting.
Result<const Json*> find_key(const Json& object, const char* name, const char* alias = nullptr) {
    const auto primary = object.find(name);
    // Without an alias this is end(), which the tests below treat as not found.
    const auto secondary = alias ? object.find(alias) : object.end();
    if (primary != object.end() && secondary != object.end())
        return make_error(std::string("duplicate field `") + name + "`");
    if (primary != object.end())
        return &*primary;
    if (secondary != object.end())
        return &*secondary;
    // Null means the key is absent. A key that is present with the JSON value null gives a real
    // pointer instead, and the callers' type checks then refuse it.
    return static_cast<const Json*>(nullptr);
}

Error wrong_type(const std::string& key, const char* expected, const Json& value) {
    return make_error("invalid type for `" + key + "`: expected " + expected + ", got " +
                      value.type_name());
}

// An absent flag reads as false, which agrees with the defaults in UpdaterSettings.
Result<bool> read_bool(const Json& object, const char* name, const char* alias) {
    VELMORA_TRY(auto found, find_key(object, name, alias));
    if (found == nullptr)
        return false;
    if (!found->is_boolean())
        return wrong_type(name, "a boolean", *found);
    return found->get<bool>();
}

Result<std::vector<std::string>> read_string_array(const Json& value, const std::string& key) {
    if (!value.is_array())
        return wrong_type(key, "an array of strings", value);
    std::vector<std::string> out;
    for (const Json& item : value) {
        if (!item.is_string())
            return wrong_type(key + "[" + std::to_string(out.size()) + "]", "a string", item);
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Writes straight into the settings and touches only what the object names, so without an install
// mode the default, Passive, stands.
Result<void> read_windows(const Json& value, UpdaterSettings& settings) {
    if (!value.is_object())
        return wrong_type("windows", "an object", value);
    VELMORA_TRY(auto mode, find_key(value, "installMode", "install-mode"));
    if (mode != nullptr) {
        if (!mode->is_string())
            return wrong_type("windows.installMode", "a string", *mode);
        // The match is exact, including case: "Quiet" is refused.
        const auto text = mode->get<std::string>();
        if (text == "basicUi")
            settings.install_mode = InstallMode::BasicUi;
        else if (text == "quiet")
            settings.install_mode = InstallMode::Quiet;
        else if (text == "passive")
            settings.install_mode = InstallMode::Passive;
        else
            return make_error("invalid value for `windows.installMode`: \"" + text +
                              "\", expected one of \"basicUi\", \"quiet\", \"passive\"");
    }
    VELMORA_TRY(auto args, find_key(value, "installerArgs", "installer-args"));
    if (args != nullptr) {
        VELMORA_TRY(auto list, read_string_array(*args, "windows.installerArgs"));
        settings.installer_args = std::move(list);
    }
    return success();
}

} // namespace

Result<UpdaterSettings> parse_updater_settings(const Json* section) {
    // A configuration without the section fails just as an empty section does, on the one required
    // key.
    if (section == nullptr)
        return make_error("missing field `pubkey`");
    if (!section->is_object())
        return make_error(std::string("invalid type: expected an object, got ") +
                          section->type_name());
    UpdaterSettings settings;

    VELMORA_TRY(auto endpoints, find_key(*section, "endpoints"));
    if (endpoints != nullptr) {
        VELMORA_TRY(auto list, read_string_array(*endpoints, "endpoints"));
        // The whole list is checked before it is stored, and the message quotes the endpoint at
        // fault. An empty list passes.
        for (const std::string& endpoint : list) {
            if (auto parsed = parse_absolute_url(endpoint); !parsed)
                return make_error("invalid URL in `endpoints` (" + endpoint +
                                  "): " + parsed.error().message);
        }
        settings.endpoints = std::move(list);
    }

    VELMORA_TRY(auto pubkey, find_key(*section, "pubkey"));
    if (pubkey == nullptr)
        return make_error("missing field `pubkey`");
    if (!pubkey->is_string())
        return wrong_type("pubkey", "a string", *pubkey);
    // Kept as the text it is; this step checks only that it is a string.
    settings.pubkey = pubkey->get<std::string>();

    VELMORA_TRY(auto windows, find_key(*section, "windows"));
    if (windows != nullptr) {
        VELMORA_TRY(read_windows(*windows, settings));
    }

    // Each row ties a key and its alias to the member it fills, so a new flag needs one row here
    // and one field in UpdaterSettings. A null alias means the key has a single spelling.
    const struct {
        const char* name;
        const char* alias;
        bool UpdaterSettings::*field;
    } flags[] = {
        {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
         &UpdaterSettings::dangerous_insecure_transport_protocol},
        {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
         &UpdaterSettings::dangerous_accept_invalid_certs},
        {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
         &UpdaterSettings::dangerous_accept_invalid_hostnames},
        {"requireSignedVersion", "require-signed-version",
         &UpdaterSettings::require_signed_version},
        {"allowDowngrades", nullptr, &UpdaterSettings::allow_downgrades},
    };
    for (const auto& flag : flags) {
        VELMORA_TRY(auto value, read_bool(*section, flag.name, flag.alias));
        settings.*flag.field = value;
    }

    // Has to come after the loop above, because the flag that lifts the https rule is read there.
    // Moved before it, the rule would apply even to a section that allows insecure transport.
    if (!settings.dangerous_insecure_transport_protocol) {
        for (const std::string& endpoint : settings.endpoints) {
            if (url_scheme(endpoint) != "https")
                return make_error(kInsecureEndpoint);
        }
    }
    return settings;
}

} // namespace velmora::update
