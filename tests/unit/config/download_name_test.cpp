/*
 * Checks how a suggested download name is reduced to one file name, and how a free variant of it
 * is then found. safe_download_name does the reduction; its result goes to claim_unique_name,
 * which offers candidates to a callback until one is accepted, an error comes back or the
 * candidates run out. The two are tested together because their lengths add up: the cleaned name
 * has to leave room for the counter and for the suffix of the partial file within 255 bytes.
 */
#include "config/download_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velmora::config {
namespace {

TEST(DownloadName, keeps_a_plain_name_and_cleans_unsafe_ones) {
    // Only the part after the last slash or backslash counts, so "dir/" leaves nothing and falls
    // back to "download". Each control character becomes its own underscore, which is why the bell
    // and the newline give two.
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
    // 200 letters of two bytes make a 400-byte stem, well past the limit of 255.
    for (int i = 0; i < 200; ++i)
        long_stem += "é";
    auto name = safe_download_name(long_stem + ".tar.gz");
    // The counter text is 7 bytes, so the name itself may take at most 248.
    EXPECT_LE(name.size() + std::string(" (9999)").size(), 255u);
    // A cut inside the last letter would leave one lone byte before ".tar.gz", and this ending
    // would not match.
    EXPECT_TRUE(name.ends_with("é.tar.gz")) << name;

    // Refusing everything below 9999 drives the search to the longest counter, the worst case for
    // the length.
    auto unique = claim_unique_name(name, [](const std::string& candidate) -> Result<bool> {
        return candidate.find("(9999)") != std::string::npos;
    });
    ASSERT_TRUE(unique) << unique.error().message;
    EXPECT_LE(unique->size(), 255u);
}

// Whether `text` is well-formed UTF-8 (no cut sequence, no stray continuation byte).
bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The unsigned cast matters: with a signed char, bytes from 0x80 up would be negative and
        // pass the first comparison.
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        // Zero marks a byte that cannot start a sequence; letting it through would also leave i
        // unchanged and loop forever. The second half keeps the inner loop from reading past the
        // end.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(DownloadName, names_at_the_file_system_limit_leave_room_for_the_partial_file_suffix) {
    // The partial file is the final name (with its counter) followed by ".wkdownload".
    const std::size_t partial_room = std::string(".wkdownload").size();
    const std::size_t counter_room = std::string(" (9999)").size();
    struct Case {
        std::string label;
        std::string suggested;
        std::string extension;
    } cases[] = {
        {"ascii 244 bytes", repeat("a", 240) + ".pdf", ".pdf"},
        {"ascii 245 bytes", repeat("a", 241) + ".pdf", ".pdf"},
        {"ascii 255 bytes", repeat("b", 251) + ".zip", ".zip"},
        {"ascii 255 bytes, no extension", repeat("c", 255), ""},
        {"two-byte letters, 255 bytes", "x" + repeat("é", 125) + ".txt", ".txt"},
        {"three-byte letters, 255 bytes", repeat("€", 82) + "ab.tar.gz", ".tar.gz"},
        {"four-byte letters over the limit", repeat("😀", 70) + ".mp4", ".mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = safe_download_name(c.suggested);
        EXPECT_LE(name.size() + counter_room + partial_room, 255u) << name.size();
        EXPECT_TRUE(valid_utf8(name)) << name;
        EXPECT_TRUE(name.ends_with(c.extension)) << name;
        // A lower bound on the stem, so that cutting far more than needed fails too.
        EXPECT_GT(name.size(), c.extension.size() + 100) << name;
        // What is kept of the stem is where the suggestion started.
        std::string stem = name.substr(0, name.size() - c.extension.size());
        EXPECT_TRUE(c.suggested.starts_with(stem)) << name;

        auto unique = claim_unique_name(name, [](const std::string& candidate) -> Result<bool> {
            return candidate.find("(9999)") != std::string::npos;
        });
        ASSERT_TRUE(unique) << unique.error().message;
        // The counter is now part of the name, so only the suffix is still to be added.
        EXPECT_LE(unique->size() + partial_room, 255u);
    }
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
        // Each taken name costs one refused call and the free one a last call: two taken names
        // mean three calls, with no candidate skipped or repeated.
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
    // An error is not the same as "taken": it stops the search at the first candidate and is
    // passed on unchanged.
    EXPECT_EQ(asked, 1);

    // A callback that refuses everything must still let the search end, with an error that names
    // the wanted file.
    auto full =
        claim_unique_name("a.txt", [](const std::string&) -> Result<bool> { return false; });
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().message.find("a.txt"), std::string::npos);
}

} // namespace
} // namespace velmora::config
