/*
 * Builds per-user folder paths from the environment, with the user database as the last source for
 * the home folder. The three public functions hand their variable and default to user_folder,
 * which asks home_folder only when the variable holds no absolute path. Nothing is created on disk
 * here.
 */
#include "config/user_folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace velmora::config {

namespace {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry also returns 0 but leaves found null, so both are checked. pw_dir points
    // into buffer, and the return copies it before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return {};
}

Result<std::filesystem::path> user_folder(const char* variable, const char* below_home,
                                          const char* what, const std::string& identifier) {
    if (const char* value = std::getenv(variable); value && *value == '/')
        return std::filesystem::path(value) / identifier;
    const std::string home = home_folder();
    if (home.empty())
        return make_error(std::string("Couldn't determine the ") + what +
                          " folder: no home folder");
    return std::filesystem::path(home) / below_home / identifier;
}

} // namespace

Result<std::filesystem::path> user_config_folder(const std::string& identifier) {
    return user_folder("XDG_CONFIG_HOME", ".config", "configuration", identifier);
}

Result<std::filesystem::path> user_data_folder(const std::string& identifier) {
    return user_folder("XDG_DATA_HOME", ".local/share", "data", identifier);
}

Result<std::filesystem::path> user_cache_folder(const std::string& identifier) {
    return user_folder("XDG_CACHE_HOME", ".cache", "cache", identifier);
}

} // namespace velmora::config
