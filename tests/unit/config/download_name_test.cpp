#include "config/download_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velmora::config {
namespace {

TEST(DownloadName, keeps_a_plain_name_and_cleans_unsafe_ones) {
    struct Case {
        std::string suggested;
        std::string expected;
    } cases[] = {
        {"notes.txt", "notes.txt"},
        {"Résumé final.pdf", "Résumé final.pdf"},
        {"../../etc/passwd", "passwd"},
        {"folder\\evil.exe", "evil.exe"},
        {".bashrc", "bashrc"},
        {"..", "download"},
        {"", "download"},
        {"trailing. . ", "trailing"},
        {std::string("bell\a\nname.txt"), "bell__name.txt"},
        {"dir/", "download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(safe_download_name(c.suggested), c.expected);
    }
}

TEST(DownloadName, long_names_fit_the_file_system_with_a_counter_and_keep_their_extension) {
    // "é" is two bytes: the cut must not split it.
    std::string long_stem;
    for (int i = 0; i < 200; ++i)
        long_stem += "é";
    auto name = safe_download_name(long_stem + ".tar.gz");
    EXPECT_LE(name.size() + std::string(" (9999)").size(), 255u);
    EXPECT_TRUE(name.ends_with("é.tar.gz")) << name;

    auto unique = claim_unique_name(name, [](const std::string& candidate) -> Result<bool> {
        return candidate.find("(9999)") != std::string::npos;
    });
    ASSERT_TRUE(unique) << unique.error().message;
    EXPECT_LE(unique->size(), 255u);
}

TEST(DownloadName, counts_up_before_the_extension_until_a_name_is_free) {
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::string expected;
    } cases[] = {
        {"notes.txt", {}, "notes.txt"},
        {"notes.txt", {"notes.txt"}, "notes (1).txt"},
        {"notes.txt", {"notes.txt", "notes (1).txt"}, "notes (2).txt"},
        {"README", {"README"}, "README (1)"},
        {"backup.tar.gz", {"backup.tar.gz"}, "backup (1).tar.gz"},
        {"v1.2.zip", {"v1.2.zip"}, "v1.2 (1).zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto unique = claim_unique_name(c.name, [&](const std::string& candidate) -> Result<bool> {
            asked.push_back(candidate);
            return !c.taken.contains(candidate);
        });
        ASSERT_TRUE(unique) << unique.error().message;
        EXPECT_EQ(*unique, c.expected);
        EXPECT_EQ(asked.size(), c.taken.size() + 1);
    }
}

TEST(DownloadName, a_claim_error_or_no_free_name_ends_the_search) {
    int asked = 0;
    auto failed = claim_unique_name("a.txt", [&](const std::string&) -> Result<bool> {
        ++asked;
        return make_error("permission denied");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "permission denied");
    EXPECT_EQ(asked, 1);

    auto full =
        claim_unique_name("a.txt", [](const std::string&) -> Result<bool> { return false; });
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().message.find("a.txt"), std::string::npos);
}

} // namespace
} // namespace velmora::config
