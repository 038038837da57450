#pragma once

#include "core/result.hpp"
#include "update/update_types.hpp"

#include <nlohmann/json.hpp>

namespace velmora::update {

inline constexpr const char* kUpdaterSectionName = "updater";

// Reads the "updater" configuration section: camelCase keys and their kebab-case twins, the
// https rule for endpoints unless insecure transport is allowed. `section` may be null when
// the configuration has no such section.
Result<UpdaterSettings> parse_updater_settings(const nlohmann::json* section);

} // namespace velmora::update
