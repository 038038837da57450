#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace velmora::config {

// The program's per-user folders, each the system's folder of its kind joined with `identifier`.
// Under the XDG base directory rules: the variable's value when it is an absolute path (unset,
// empty or relative values are ignored), else the default below the home folder; the home folder
// is $HOME, else the user database's entry. On Windows: the roaming application-data known folder
// for the configuration, the local one for data and cache.
Result<std::filesystem::path> user_config_folder(const std::string& identifier);
Result<std::filesystem::path> user_data_folder(const std::string& identifier);
Result<std::filesystem::path> user_cache_folder(const std::string& identifier);

} // namespace velmora::config
