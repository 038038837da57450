// The placement file's storage where POSIX file kinds, links and modes exist.

#include "placement/placement_file.hpp"

#include "one_window.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <sys/stat.h>

namespace velmora::placement {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

using testing::kOneWindow;
using testing::one_window_record;

// Opening a named pipe for reading normally blocks until a writer appears, so a reader that simply
// opened the path would hang here. Links are followed: what counts is the kind of the target.
TEST(PlacementFileStorage, reads_only_a_regular_file_and_never_waits_on_another_kind) {
    struct Case {
        const char* name;
        // A plain function pointer, which the captureless lambdas convert to. It returns void
        // because ASSERT_EQ needs that.
        void (*plant)(const std::filesystem::path& file);
        bool readable;
    } cases[] = {
        {"named pipe", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"folder", [](const auto& file) { std::filesystem::create_directories(file); }, false},
        {"link to a named pipe",
         [](const auto& file) {
             ASSERT_EQ(::mkfifo((file.parent_path() / "pipe").c_str(), 0600), 0);
             std::filesystem::create_symlink("pipe", file);
         },
         false},
        {"link to a regular file",
         [](const auto& file) {
             write_file(file.parent_path() / "real.json", "{}");
             std::filesystem::create_symlink("real.json", file);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case plants the same name, so each needs an empty folder.
        TempFolder temp;
        c.plant(temp.path() / ".window-state.json");
        EXPECT_EQ(read_placement_file(temp.path()).ok(), c.readable);
    }
}

TEST(PlacementFileStorage, save_through_a_link_replaces_its_target_and_keeps_the_mode) {
    TempFolder temp;
    const auto target = temp.path() / "dotfiles" / "window-state.json";
    write_file(target, "{}");
    // Mode 0600 is narrower than what a new file usually gets, so losing it in the replacement
    // would show.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write);
    const auto folder = temp.path() / "config";
    std::filesystem::create_directories(folder);
    // A relative target is resolved from the link's own folder, config, and so reaches dotfiles
    // next to it.
    std::filesystem::create_symlink("../dotfiles/window-state.json", folder / ".window-state.json");

    ASSERT_TRUE(write_placement_file(folder, {{"main", one_window_record()}}));

    EXPECT_TRUE(std::filesystem::is_symlink(folder / ".window-state.json"));
    EXPECT_EQ(read_file(target), kOneWindow);
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // One entry in each folder: the link in one, its target in the other. A leftover temporary
    // file would make two.
    for (const auto& dir : {folder, target.parent_path()})
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                                std::filesystem::directory_iterator()),
                  1);
}

} // namespace
} // namespace velmora::placement
