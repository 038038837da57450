// The placement file on Windows: saved beside itself and moved over the old file in one step.

#include "placement/placement_file.hpp"
#include "win32_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::placement {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Saves placements to real folders and reads them back, with a temporary folder for each test.
// Saved bytes are compared with what serialize_placement_file gives for the same cache, so the
// file's form is spelled out only for an empty cache, "{}". The failure tests put a folder, a
// plain file or an oversized body where the placement file or its folder should be. After a save,
// finished or failed, names_in shows whether a second file was left behind.
const WindowPlacement kRecord{800, 600, -10, 20, 5, -6, true, false, true, false};

// directory_iterator promises no order, so the result can be compared as it stands only where one
// name is expected.
std::vector<std::wstring> names_in(const std::filesystem::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().wstring());
    return names;
}

TEST(PlacementFileWin32, writes_into_a_new_non_ascii_folder_and_reads_it_back) {
    TempFolder temp;
    const auto folder = temp / L"Roaming \u00e9t\u00e9 \u2713" / L"com.dunel.velmora";
    const PlacementCache cache{{"main", kRecord}, {"experience-\xc3\xa9", WindowPlacement{}}};

    ASSERT_TRUE(write_placement_file(folder, cache));
    EXPECT_EQ(read_file(folder / L".window-state.json"), serialize_placement_file(cache));
    auto read = read_placement_file(folder);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, cache);
}

TEST(PlacementFileWin32, replaces_an_existing_file_and_leaves_no_temporary_file) {
    TempFolder temp;
    // This body has 34 bytes and the new one 2, so a save that wrote over the old file without
    // cutting it would leave a tail behind.
    write_file(temp / L".window-state.json", "an older and much longer file body");
    ASSERT_TRUE(write_placement_file(temp.path(), {}));
    EXPECT_EQ(read_file(temp / L".window-state.json"), "{}");

    // Again over the file the first save made.
    auto saved = write_placement_file(temp.path(), {{"main", kRecord}});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(read_file(temp / L".window-state.json"),
              serialize_placement_file({{"main", kRecord}}));
    EXPECT_EQ(names_in(temp.path()), std::vector<std::wstring>{L".window-state.json"});
}

TEST(PlacementFileWin32, failed_replace_reports_the_system_message_and_removes_its_temporary_file) {
    TempFolder temp;
    // A folder where the file should be: the move cannot replace it.
    std::filesystem::create_directories(temp / L".window-state.json" / L"inside");
    auto written = write_placement_file(temp.path(), {{"main", kRecord}});
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().message.empty());
    EXPECT_EQ(names_in(temp.path()), std::vector<std::wstring>{L".window-state.json"});
}

TEST(PlacementFileWin32, folder_that_cannot_be_created_is_an_error) {
    TempFolder temp;
    write_file(temp / L"plain-file", "x");
    EXPECT_FALSE(write_placement_file(temp / L"plain-file" / L"sub", {}));
}

TEST(PlacementFileWin32, missing_folder_like_or_oversized_file_is_an_error) {
    TempFolder temp;
    EXPECT_FALSE(read_placement_file(temp.path()));
    std::filesystem::create_directories(temp / L"dir" / L".window-state.json");
    EXPECT_FALSE(read_placement_file(temp / L"dir"));
    // Blanks between braces are still valid JSON, so only the size, 17,825,794 bytes, can be the
    // reason for the refusal.
    write_file(temp / L".window-state.json", "{" + std::string(17 * 1024 * 1024, ' ') + "}");
    EXPECT_FALSE(read_placement_file(temp.path()));
}

} // namespace
} // namespace velmora::placement
