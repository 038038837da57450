#pragma once

#include "core/result.hpp"
#include "update/address.hpp"
#include "update/rfc3339.hpp"
#include "update/semver.hpp"
#include "update/update_types.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

// One package of a static manifest.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

// The update service's answer, read and checked.
struct ReleaseManifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    // Present: the static form, one package per platform key.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    // The dynamic form's package, meant for the client that asked.
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Reads a manifest from an already parsed JSON value. Checks run in a fixed order: the value is
// an object; "version" (or "name", not both) is present, a string, and a semantic version after
// its leading v's; "pub_date" is RFC 3339; then the types of "notes", "platforms" (every entry),
// "url" (absolute) and "signature"; last, without "platforms", "url" then "signature" must be
// present. JSON null counts as absent for every optional member.
Result<ReleaseManifest> read_release_manifest(const nlohmann::json& value);

// Limits on a manifest's shape, checked before any tree is built.
inline constexpr std::size_t kMaxManifestDepth = 64;
inline constexpr std::size_t kMaxManifestValues = 100000;

// Parses a response body. The body text is JSON; repeated keys keep their last value. A body
// nested deeper than kMaxManifestDepth or holding more than kMaxManifestValues values is
// refused before a tree is built.
Result<nlohmann::json> parse_manifest_body(std::string_view body);

// With downgrades allowed any difference counts, otherwise only a newer version.
bool is_update(const SemVer& announced, const SemVer& current, bool allow_downgrades);

// The package for this client: the dynamic form's, or the first platform key found.
Result<PlatformEntry> choose_platform_entry(const ReleaseManifest& manifest,
                                            const std::vector<std::string>& platform_keys);

std::string fallback_platforms_message(const std::vector<std::string>& platform_keys);

// Decides on a manifest: the platform entry is chosen even when the version is not newer, so a
// manifest that lacks this platform is an error either way.
Result<std::optional<AvailableUpdate>> decide_update(const nlohmann::json& value,
                                                     const ReleaseManifest& manifest,
                                                     const SemVer& current_version,
                                                     const CheckParameters& params,
                                                     const UpdaterSettings& settings);

} // namespace velmora::update
