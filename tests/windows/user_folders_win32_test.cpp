/*
 * Checks that the folder functions place an application identifier under the right Windows known
 * folder: configuration in roaming AppData, data and cache in local AppData. A second test checks
 * that an identifier given as UTF-8 keeps its non-ASCII characters in the resulting path.
 */
#include "config/user_folders.hpp"
#include "win32_test_support.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

namespace velmora::config {
namespace {

std::filesystem::path known(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    EXPECT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path)));
    std::filesystem::path folder(path ? path : L"");
    ::CoTaskMemFree(path);
    return folder;
}

TEST(UserFolders, configuration_roams_while_data_and_cache_stay_local) {
    const std::filesystem::path roaming = known(FOLDERID_RoamingAppData);
    const std::filesystem::path local = known(FOLDERID_LocalAppData);
    ASSERT_NE(roaming, local);
    struct Case {
        Result<std::filesystem::path> (*folder)(const std::string&);
        std::filesystem::path expected;
    };
    for (const Case& c : {
             Case{user_config_folder, roaming / L"com.dunel.velmora"},
             Case{user_data_folder, local / L"com.dunel.velmora"},
             Case{user_cache_folder, local / L"com.dunel.velmora"},
         }) {
        auto folder = c.folder("com.dunel.velmora");
        ASSERT_TRUE(folder) << folder.error().message;
        EXPECT_EQ(*folder, c.expected);
    }
}

TEST(UserFolders, identifier_outside_ascii_keeps_its_characters) {
    // The bytes c3 bc and e2 9c 93 are UTF-8 for U+00FC and U+2713. Reading them as code page 1252
    // would give five other characters and fail the comparison.
    auto folder = user_config_folder("com.d\xc3\xbcnel.\xe2\x9c\x93");
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->filename().wstring(), L"com.d\u00fcnel.\u2713");
}

} // namespace
} // namespace velmora::config
