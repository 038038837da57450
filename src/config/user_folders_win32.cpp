#include "config/user_folders.hpp"

#include "core/win32_support.hpp"

#include <knownfolders.h>
#include <shlobj.h>

namespace velmora::config {

namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, const char* what,
                                           const std::string& identifier) {
    PWSTR path = nullptr;
    // KF_FLAG_DEFAULT: the folder as the user (or an administrator's redirection) has it; no
    // folder is created here, the callers make what they write into.
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::wstring folder = SUCCEEDED(result) && path ? std::wstring(path) : std::wstring();
    ::CoTaskMemFree(path);
    if (!SUCCEEDED(result))
        return make_error(std::string("Couldn't determine the ") + what +
                          " folder: " + velmora::win32::error_text(static_cast<DWORD>(result)));
    if (folder.empty())
        return make_error(std::string("Couldn't determine the ") + what + " folder");
    return std::filesystem::path(folder) / velmora::win32::to_wide(identifier);
}

} // namespace

// Settings that follow the user from machine to machine go to the roaming folder; the web view's
// profile and caches are large and tied to this machine, so they stay in the local one.
Result<std::filesystem::path> user_config_folder(const std::string& identifier) {
    return known_folder(FOLDERID_RoamingAppData, "configuration", identifier);
}

Result<std::filesystem::path> user_data_folder(const std::string& identifier) {
    return known_folder(FOLDERID_LocalAppData, "data", identifier);
}

Result<std::filesystem::path> user_cache_folder(const std::string& identifier) {
    return known_folder(FOLDERID_LocalAppData, "cache", identifier);
}

} // namespace velmora::config
