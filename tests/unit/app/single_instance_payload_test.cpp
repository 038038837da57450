/*
 * Pins the byte format that encode_hand_over writes and decode_hand_over reads: a folder and
 * arguments set apart by bars and ended by a zero byte. Literal payloads check each direction by
 * itself, and round trips feed the encoder's output to the decoder, so a change to one side alone
 * shows up. The last test asks for the real current folder and checks only its platform's absolute
 * form.
 */
#include "app/single_instance_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::app {
namespace {

using namespace std::string_literals;

TEST(HandOverPayload, is_folder_then_bar_and_each_argument_then_one_zero_byte) {
    struct Case {
        std::optional<std::string> folder;
        std::vector<std::string> args;
        std::string payload;
    };
    // The s suffix keeps the final zero byte in the expected string; a plain literal would be cut
    // there. An empty last argument still leaves its bar, while no arguments leave none.
    for (const Case& c : {
             Case{"/home/ada", {"/usr/bin/velmora"}, "/home/ada|/usr/bin/velmora\0"s},
             Case{"/home/ada",
                  {"/usr/bin/velmora", "--x", ""},
                  "/home/ada|/usr/bin/velmora|--x|\0"s},
             Case{"/tmp", {}, "/tmp\0"s},
             Case{"/a b/ü", {"ä"}, "/a b/ü|ä\0"s},
         }) {
        EXPECT_EQ(encode_hand_over(c.folder, c.args), c.payload);
    }
}

TEST(HandOverPayload, unreadable_or_non_utf8_folder_is_sent_empty) {
    // The leading bar stays, so the first argument is not read as the folder.
    EXPECT_EQ(encode_hand_over(std::nullopt, {"velmora", "a"}), "|velmora|a\0"s);
    EXPECT_EQ(encode_hand_over("/home/\xff\xfe", {"velmora"}), "|velmora\0"s);
    const HandOver read = decode_hand_over(encode_hand_over(std::nullopt, {"velmora"}));
    EXPECT_EQ(read.working_folder, "");
    EXPECT_EQ(read.args, std::vector<std::string>{"velmora"});
}

TEST(HandOverPayload, bar_inside_folder_or_argument_reads_back_as_a_separator) {
    // Bars are not escaped: "y" becomes the first argument and pushes "velmora" to second place,
    // so three arguments come back as five.
    const HandOver read =
        decode_hand_over(encode_hand_over("/x|y", {"velmora", "one|two", "three"}));
    EXPECT_EQ(read.working_folder, "/x");
    EXPECT_EQ(read.args, (std::vector<std::string>{"y", "velmora", "one", "two", "three"}));
}

TEST(HandOverPayload, decoding_stops_at_the_first_zero_and_replaces_invalid_utf8) {
    struct Case {
        std::string payload;
        std::string folder;
        std::vector<std::string> args;
    };
    // A bar opens an argument even when nothing follows: "|" gives one empty argument, an empty
    // payload none. A missing zero byte is accepted, and the invalid byte turns into U+FFFD.
    for (const Case& c : {
             Case{"/w|a\0|ignored"s, "/w", {"a"}},
             Case{"/w|a"s, "/w", {"a"}},
             Case{""s, "", {}},
             Case{"\0"s, "", {}},
             Case{"|"s, "", {""}},
             Case{"/w||"s, "/w", {"", ""}},
             Case{"/w|\xff"s, "/w", {"\xEF\xBF\xBD"}},
         }) {
        SCOPED_TRACE(c.payload);
        const HandOver read = decode_hand_over(c.payload);
        EXPECT_EQ(read.working_folder, c.folder);
        EXPECT_EQ(read.args, c.args);
    }
}

TEST(HandOverPayload, round_trips_ordinary_command_lines) {
    const std::vector<std::string> args{"/opt/velmora/velmora", "velmora://offline.localhost/",
                                        "--flag=1", "with space"};
    const HandOver read = decode_hand_over(encode_hand_over("/home/ada/Documents", args));
    EXPECT_EQ(read.working_folder, "/home/ada/Documents");
    EXPECT_EQ(read.args, args);
}

TEST(WorkingFolder, reads_the_current_folder) {
    auto folder = current_working_folder();
    // Stops the test here on failure, since the checks below dereference the result.
    ASSERT_TRUE(folder);
#ifdef _WIN32
    // A drive letter, a colon and a backslash: Windows' absolute form.
    ASSERT_GE(folder->size(), 3u);
    EXPECT_EQ(folder->substr(1, 2), ":\\");
#else
    EXPECT_EQ(folder->front(), '/');
#endif
}

} // namespace
} // namespace velmora::app
