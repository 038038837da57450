/*
 * Checks how the configuration, data and cache folders are chosen from the environment. One table
 * pairs each XDG variable with its function and its expected path below a sample home, and both
 * tests walk it: the first with HOME set, the second with HOME unset, where the user database
 * supplies the home folder.
 */
#include "config/user_folders.hpp"

#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace velmora::config {
namespace {

using testing::ScopedEnv;

using FolderFunction = Result<std::filesystem::path> (*)(const std::string&);

struct Kind {
    const char* variable;
    FolderFunction folder;
    const char* below_home;
};

const Kind kKinds[] = {
    {"XDG_CONFIG_HOME", user_config_folder, "/home/ada/.config/com.dunel.velmora"},
    {"XDG_DATA_HOME", user_data_folder, "/home/ada/.local/share/com.dunel.velmora"},
    {"XDG_CACHE_HOME", user_cache_folder, "/home/ada/.cache/com.dunel.velmora"},
};

TEST(UserFolders, follow_the_xdg_variable_then_home) {
    ScopedEnv home("HOME", "/home/ada");
    for (const Kind& kind : kKinds) {
        ScopedEnv variable(kind.variable);
        struct Case {
            const char* value;
            std::string expected;
        } cases[] = {
            {"/tmp/xdg", "/tmp/xdg/com.dunel.velmora"},
            {nullptr, kind.below_home},
            {"", kind.below_home},
            // Relative values are invalid by the XDG rules and are ignored.
            {"relative/xdg", kind.below_home},
        };
        for (const auto& c : cases) {
            // The null check is needed because a null pointer must not be appended to a
            // std::string.
            SCOPED_TRACE(std::string(kind.variable) + "=" + (c.value ? c.value : "(unset)"));
            variable.set(c.value);
            auto folder = kind.folder("com.dunel.velmora");
            ASSERT_TRUE(folder) << folder.error().message;
            EXPECT_EQ(folder->string(), c.expected);
        }
    }
}

TEST(UserFolders, without_home_use_the_user_database) {
    const passwd* entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir)
        GTEST_SKIP() << "this user has no home folder in the user database";
    // The path is copied at once, since getpwuid returns storage that a later call may overwrite.
    const std::filesystem::path home = entry->pw_dir;
    ScopedEnv unset_home("HOME", nullptr);
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.variable);
        ScopedEnv variable(kind.variable, nullptr);
        auto folder = kind.folder("com.dunel.velmora");
        ASSERT_TRUE(folder) << folder.error().message;
        // Cutting off "/home/ada/" leaves a relative path such as .config/com.dunel.velmora. The
        // leading slash has to go too, because joining an absolute path to home would replace
        // home.
        const std::string below =
            std::string(kind.below_home).substr(std::string("/home/ada/").size());
        EXPECT_EQ(*folder, home / below);
    }
}

} // namespace
} // namespace velmora::config
