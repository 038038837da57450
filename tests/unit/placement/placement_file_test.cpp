/*
 * Checks the text form of the placement cache and its storage on disk. Records are serialized and
 * compared with an exact layout, texts are parsed back, and a table of small variations shows
 * which are accepted and which are refused as a whole. The storage tests then go through
 * write_placement_file and read_placement_file, which take the folder rather than the file, and
 * cover new folders, replacement, cleanup after a failure and oversized input. window_object and
 * with_member build many of the table's variations from one good record.
 */
#include "placement/placement_file.hpp"

#include "one_window.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

namespace velmora::placement {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

using testing::kOneWindow;
using testing::one_window_record;

std::string window_object(const std::string& members) {
    return "{\"main\": {" + members + "}}";
}

// The same values as one_window_record(), so a text built from it parses to that record. No comma
// follows the last member, which lets cases append more.
const std::string kAllMembers = R"("width": 800, "height": 600, "x": -10, "y": 20, "prev_x": 5,
    "prev_y": -6, "maximized": true, "visible": false, "decorated": true, "fullscreen": false)";

std::string with_member(const std::string& name, const std::string& value) {
    // Replaces one member's value in kAllMembers.
    std::string text = kAllMembers;
    // The quotes make the search exact: "x" does not match inside "prev_x". The name must be one
    // that kAllMembers contains. For example, with_member("x", "1e2") turns "x": -10 into "x": 1e2
    // and leaves the rest alone.
    const std::string key = "\"" + name + "\": ";
    auto start = text.find(key) + key.size();
    auto end = text.find_first_of(",}", start);
    // The last member has no comma after it, so its value runs to the end of the text.
    if (end == std::string::npos)
        end = text.size();
    text.replace(start, end - start, value);
    return window_object(text);
}

TEST(PlacementFileLayout, writes_empty_cache_as_braces) {
    EXPECT_EQ(serialize_placement_file({}), "{}");
}

TEST(PlacementFileLayout, writes_one_window_as_fourteen_lines_in_member_order) {
    const std::string text = serialize_placement_file({{"main", one_window_record()}});
    EXPECT_EQ(text, kOneWindow);
    // Two opening lines, ten members and two closing lines make fourteen, with thirteen breaks
    // between them and no newline after the last brace.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
    EXPECT_NE(text.back(), '\n');
}

// The entries are picked to be hard to write: a quote and a backslash need escaping, an empty
// label is still a label, and the largest width would print as -1 if it passed through a signed
// 32-bit type.
TEST(PlacementFileLayout, separates_windows_with_commas_and_reads_back_what_it_wrote) {
    const PlacementCache cache{
        {"main", one_window_record()},
        {"experience-\"quoted\"\\id",
         {std::numeric_limits<uint32_t>::max(), 1, std::numeric_limits<int32_t>::min(),
          std::numeric_limits<int32_t>::max(), -1, 0, false, true, false, true}},
        {"", WindowPlacement{}},
    };
    const std::string text = serialize_placement_file(cache);
    EXPECT_NE(text.find("  },\n  \""), std::string::npos) << text;
    EXPECT_NE(text.find("\"width\": 4294967295,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"x\": -2147483648,\n"), std::string::npos) << text;
    auto read = parse_placement_file(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, cache);
}

// An empty cache and nullopt differ: the first is a good text without windows, the second a
// refusal.
struct ReadCase {
    const char* name;
    std::string text;
    std::optional<PlacementCache> expected; // nullopt: the whole text is refused
};

std::vector<ReadCase> read_cases() {
    const WindowPlacement record = one_window_record();
    // The limits of each type are accepted; one step beyond is refused further down, as with
    // 4294967296 for a width or 2147483648 for a position.
    WindowPlacement extremes = record;
    extremes.width = std::numeric_limits<uint32_t>::max();
    extremes.x = std::numeric_limits<int32_t>::min();
    extremes.y = std::numeric_limits<int32_t>::max();
    // Differs from the record in its width, so the case with a repeated label can tell which of
    // the two values won.
    WindowPlacement later = record;
    later.width = 1;
    // Accepted texts come first, refused ones after the blank line. Unknown members are skipped
    // whatever they hold, but a known one must appear exactly once and with the right JSON type:
    // 600.0 and 1e2 are whole numbers in value and still refused. A repeated label is allowed and
    // the later value wins, yet the earlier one must be valid too.
    return {
        {"the written layout", kOneWindow, PlacementCache{{"main", record}}},
        {"an empty object", " \n{ }\t", PlacementCache{}},
        {"members in another order",
         window_object(R"("fullscreen": false, "decorated": true, "visible": false,
             "maximized": true, "prev_y": -6, "prev_x": 5, "y": 20, "x": -10, "height": 600,
             "width": 800)"),
         PlacementCache{{"main", record}}},
        {"no whitespace at all",
         R"({"main":{"width":800,"height":600,"x":-10,"y":20,"prev_x":5,"prev_y":-6,)"
         R"("maximized":true,"visible":false,"decorated":true,"fullscreen":false}})",
         PlacementCache{{"main", record}}},
        {"extra members of any kind",
         window_object(R"("note": "x", "nested": {"a": [1, {"width": "no"}], "b": null}, )"
                       R"("list": [[], {}], "n": 1.5, )" +
                       kAllMembers + R"(, "late": {"x": {}})"),
         PlacementCache{{"main", record}}},
        {"an array of ten values",
         R"({"main": [800, 600, -10, 20, 5, -6, true, false, true, false]})",
         PlacementCache{{"main", record}}},
        {"the range limits",
         R"({"main": [4294967295, 600, -2147483648, 2147483647, 5, -6, true, false, true,
             false]})",
         PlacementCache{{"main", extremes}}},
        {"a label given twice keeps the later value",
         R"({"main": [800, 600, -10, 20, 5, -6, true, false, true, false],)"
         R"( "main": [1, 600, -10, 20, 5, -6, true, false, true, false]})",
         PlacementCache{{"main", later}}},
        {"two labels",
         R"({"main": [800, 600, -10, 20, 5, -6, true, false, true, false],)"
         R"( "experience-7": [800, 600, -10, 20, 5, -6, true, false, true, false]})",
         PlacementCache{{"main", record}, {"experience-7", record}}},

        {"empty text", "", std::nullopt},
        {"not JSON", "window state", std::nullopt},
        {"a truncated file", std::string(kOneWindow).substr(0, 120), std::nullopt},
        {"a top-level array", "[]", std::nullopt},
        {"a top-level null", "null", std::nullopt},
        {"trailing data", std::string(kOneWindow) + " x", std::nullopt},
        {"a second object after the first", "{}{}", std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"a comment", "/* placements */ {}", std::nullopt},
        {"a missing member",
         window_object(R"("width": 800, "height": 600, "x": -10, "y": 20, "prev_x": 5,
             "prev_y": -6, "maximized": true, "visible": false, "decorated": true)"),
         std::nullopt},
        {"a repeated member", window_object(kAllMembers + R"(, "x": 3)"), std::nullopt},
        {"a member repeated with the same value", window_object(kAllMembers + R"(, "x": -10)"),
         std::nullopt},
        {"a fraction", with_member("width", "800.5"), std::nullopt},
        {"an integral fraction", with_member("height", "600.0"), std::nullopt},
        {"an exponent", with_member("x", "1e2"), std::nullopt},
        {"a negative width", with_member("width", "-800"), std::nullopt},
        {"a negative zero width", with_member("width", "-0"), std::nullopt},
        {"a width past 32 bits", with_member("width", "4294967296"), std::nullopt},
        {"a position past 32 bits", with_member("x", "2147483648"), std::nullopt},
        {"a position below 32 bits", with_member("prev_y", "-2147483649"), std::nullopt},
        {"a number past 64 bits", with_member("y", "99999999999999999999999"), std::nullopt},
        {"a quoted number", with_member("width", "\"800\""), std::nullopt},
        {"a null", with_member("prev_x", "null"), std::nullopt},
        {"a number for a flag", with_member("maximized", "1"), std::nullopt},
        {"a quoted flag", with_member("visible", "\"true\""), std::nullopt},
        {"a flag for a number", with_member("height", "true"), std::nullopt},
        {"an object for a member", with_member("x", "{}"), std::nullopt},
        {"an array for a member", with_member("y", "[1]"), std::nullopt},
        {"an array of nine values", R"({"main": [800, 600, -10, 20, 5, -6, true, false, true]})",
         std::nullopt},
        {"an array of eleven values",
         R"({"main": [800, 600, -10, 20, 5, -6, true, false, true, false, false]})", std::nullopt},
        {"an array out of order",
         R"({"main": [true, 600, -10, 20, 5, -6, 800, false, true, false]})", std::nullopt},
        {"an array holding an array",
         R"({"main": [[800], 600, -10, 20, 5, -6, true, false, true, false]})", std::nullopt},
        {"a number for a window", R"({"main": 5})", std::nullopt},
        {"a string for a window", R"({"main": "maximized"})", std::nullopt},
        {"a label given twice, the first one broken",
         R"({"main": [800], "main": [800, 600, -10, 20, 5, -6, true, false, true, false]})",
         std::nullopt},
        {"an unterminated string", "{\"main", std::nullopt},
        {"invalid UTF-8 in a label",
         "{\"m\xFF\": [800, 600, -10, 20, 5, -6, true, false, true, false]}", std::nullopt},
    };
}

TEST(PlacementFileReading, accepts_or_refuses_whole_texts) {
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.name);
        auto read = parse_placement_file(c.text);
        if (c.expected) {
            // The error text goes into the message, so a text refused by mistake says why.
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, *c.expected);
        } else {
            // One bad window is enough to refuse the text; a cache holding just the good ones
            // would fail here.
            EXPECT_FALSE(read);
        }
    }
}

TEST(PlacementFileStorage, writes_into_a_new_folder_and_reads_it_back) {
    TempFolder temp;
    // Neither level exists yet, so the write has to create both.
    const auto folder = temp.path() / "config" / "com.dunel.velmora";
    const PlacementCache cache{{"main", one_window_record()}};

    ASSERT_TRUE(write_placement_file(folder, cache));
    EXPECT_EQ(read_file(folder / ".window-state.json"), kOneWindow);
    auto read = read_placement_file(folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, cache);
}

TEST(PlacementFileStorage, replaces_the_old_file_and_leaves_no_temporary_file) {
    TempFolder temp;
    // Longer than the new text, so writing over it without shortening it would leave old bytes
    // after the braces.
    write_file(temp.path() / ".window-state.json", "an older and much longer file body");

    ASSERT_TRUE(write_placement_file(temp.path(), {}));

    EXPECT_EQ(read_file(temp.path() / ".window-state.json"), "{}");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        names.push_back(entry.path().filename().string());
    // The whole listing is compared, so a leftover file under whatever name would show.
    EXPECT_EQ(names, std::vector<std::string>{".window-state.json"});
}

TEST(PlacementFileStorage, failed_write_reports_error_and_cleans_up) {
    TempFolder temp;
    // A folder where the file should be makes the final rename fail.
    std::filesystem::create_directories(temp.path() / ".window-state.json" / "inside");

    auto written = write_placement_file(temp.path(), {{"main", one_window_record()}});

    EXPECT_FALSE(written);
    EXPECT_FALSE(written.error().message.empty());
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        (void)entry;
        ++entries;
    }
    // What remains is the blocking folder; a temporary file left behind would make two.
    EXPECT_EQ(entries, 1u);
}

TEST(PlacementFileStorage, folder_that_cannot_be_created_is_an_error) {
    TempFolder temp;
    // A regular file cannot have a folder below it, so creating the path must fail.
    write_file(temp.path() / "plain-file", "x");
    EXPECT_FALSE(write_placement_file(temp.path() / "plain-file" / "sub", {}));
}

TEST(PlacementFileStorage, missing_or_oversized_file_is_an_error) {
    TempFolder temp;
    EXPECT_FALSE(read_placement_file(temp.path()));
    // Whitespace between braces is a valid empty object, as the table above shows, so the refusal
    // has to come from the size: 17 * 1024 * 1024 + 2 = 17825794 bytes.
    write_file(temp.path() / ".window-state.json", "{" + std::string(17 * 1024 * 1024, ' ') + "}");
    EXPECT_FALSE(read_placement_file(temp.path()));
}

} // namespace
} // namespace velmora::placement
