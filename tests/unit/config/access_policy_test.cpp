/*
 * Checks which pages may call which commands from which windows. The three deployment origins and
 * the local one resolve to a policy, and check() returns the entries that admit a call, so an
 * empty result means refusal. The tests vary one of command, window label and page origin at a
 * time and keep the others valid. A last test pins down the wildcard rules for labels on their
 * own.
 */
#include "config/access_policy.hpp"
#include "config/app_config.hpp"
#include "config/label_pattern.hpp"

#include <gtest/gtest.h>

namespace velmora::config {
namespace {

DeploymentSettings deployment() {
    DeploymentSettings settings;
    settings.site_origin = "https://learn.dunel.example";
    settings.site_origin_www = "https://www.learn.dunel.example";
    settings.hosting_origin = "https://host.dunel.example";
    return settings;
}

AccessPolicy policy() {
    auto resolved = AccessPolicy::resolve(deployment(), local_origin());
    EXPECT_TRUE(resolved.ok());
    return std::move(resolved).value();
}

// Nine distinct names: together with the size check of 9 below, finding each of them proves that
// nothing else is granted.
const char* const kNineCommands[] = {
    "install_update", "launch_experience", "event_emit",
    "event_emit_to",  "event_listen",      "event_unlisten",
    "window_close",   "window_minimize",   "window_toggle_maximize"};

TEST(AccessPolicy, resolves_nine_commands_with_the_same_four_entries_in_order) {
    auto resolved = policy();
    EXPECT_EQ(resolved.allowed().size(), 9u);
    EXPECT_TRUE(resolved.denied().empty());
    for (const char* command : kNineCommands) {
        SCOPED_TRACE(command);
        auto it = resolved.allowed().find(command);
        ASSERT_NE(it, resolved.allowed().end());
        const auto& entries = it->second;
        ASSERT_EQ(entries.size(), 4u);
        // The entry without a remote address is for local content. The remote ones follow in
        // alphabetical order, so the hosting origin comes before the site although deployment()
        // sets it last.
        EXPECT_FALSE(entries[0].remote.has_value());
        EXPECT_EQ(entries[1].remote_text, "https://host.dunel.example/*");
        EXPECT_EQ(entries[2].remote_text, "https://learn.dunel.example/*");
        EXPECT_EQ(entries[3].remote_text, "https://www.learn.dunel.example/*");
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.window_patterns, (std::vector<std::string>{"experience-*", "main"}));
            EXPECT_TRUE(entry.webview_patterns.empty());
        }
    }
}

struct OriginCase {
    const char* origin;
    bool admitted;
};

class PageOrigins : public ::testing::TestWithParam<OriginCase> {};

TEST_P(PageOrigins, admits_only_the_three_https_origins_and_local_content) {
    auto resolved = policy();
    const auto& c = GetParam();
    for (const char* command : kNineCommands)
        EXPECT_EQ(!resolved.check(command, "main", "main", c.origin).empty(), c.admitted)
            << command << " from " << c.origin;
}

// Near misses fill most of the table. Port 443 is the default for https, so naming it leaves the
// origin the same, while 8443 makes another one. In the row with `@evil.test` the part before the
// @ is a user name and the host is evil.test. `null` is what browsers report for a page with an
// opaque origin.
INSTANTIATE_TEST_SUITE_P(
    Table, PageOrigins,
    ::testing::Values(OriginCase{"https://learn.dunel.example", true},
                      OriginCase{"https://www.learn.dunel.example", true},
                      OriginCase{"https://host.dunel.example", true},
                      OriginCase{"velmora://offline.localhost", true},
                      OriginCase{"http://learn.dunel.example", false},
                      OriginCase{"https://app.learn.dunel.example", false},
                      OriginCase{"https://www.host.dunel.example", false},
                      OriginCase{"https://learn.dunel.example.evil.test", false},
                      OriginCase{"https://learndunel.example", false},
                      OriginCase{"https://learn-dunel.example", false},
                      OriginCase{"https://xn--lern-9ra.dunel.example", false},
                      OriginCase{"https://learn.dunel.example:8443", false},
                      OriginCase{"https://learn.dunel.example:443", true},
                      OriginCase{"https://learn.dunel.example@evil.test", false},
                      OriginCase{"https://learn.dunel.example.", false},
                      OriginCase{"wss://learn.dunel.example", false}, OriginCase{"null", false},
                      OriginCase{"", false}, OriginCase{"velmora://other.localhost", false},
                      OriginCase{"file://", false}));

TEST(AccessPolicy, upper_case_host_from_the_browser_is_the_same_origin) {
    // Browsers report origins lower-cased; a pattern must still hold when one is not.
    EXPECT_FALSE(
        policy().check("window_close", "main", "main", "HTTPS://LEARN.DUNEL.EXAMPLE").empty());
}

TEST(AccessPolicy, window_labels_follow_the_two_patterns_exactly) {
    auto resolved = policy();
    const std::string origin = "https://learn.dunel.example";
    // `*` may match nothing, so `experience-` passes, and it also takes spaces.
    for (const char* label :
         {"main", "experience-", "experience-0f8fad5b-d9cb-469f-a165-70867728950e",
          "experience-anything at all"})
        EXPECT_FALSE(resolved.check("window_minimize", label, label, origin).empty()) << label;
    // A pattern has to cover the whole label in the same case, which rules out `main2` and `Main`;
    // `experience` fails for want of the hyphen.
    for (const char* label :
         {"Main", "MAIN", "main2", "mainwindow", "experience", "Experience-1", "other", ""})
        EXPECT_TRUE(resolved.check("window_minimize", label, label, origin).empty()) << label;
}

TEST(AccessPolicy, refuses_commands_outside_the_grant) {
    auto resolved = policy();
    // Names are compared exactly: other case or a trailing space makes a different, ungranted
    // command.
    for (const char* command : {"window_start_dragging", "window_set_position", "updater_check",
                                "save_window_state", "WINDOW_CLOSE", "window_close ", ""})
        EXPECT_TRUE(resolved.check(command, "main", "main", "https://learn.dunel.example").empty())
            << command;
}

TEST(AccessPolicy, refusal_names_the_command) {
    EXPECT_EQ(refusal_message("window_close"), "window_close not allowed by the access policy");
}

TEST(LabelPattern, matches_shell_wildcards_over_the_whole_label) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // `/` and a leading dot are ordinary characters, unlike in file name globbing. A `]` right
    // after `[` and a `-` right before `]` stand for themselves, an unclosed `[ab` matches its own
    // text, and `!` and `^` both negate a set. In `a*b*c` against `axxbyyc` the stars take `xx`
    // and `yy`; without the final c no split works.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main ", false},
        {"main", "Main", false},
        {"experience-*", "experience-", true},
        {"experience-*", "xexperience-1", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"[ab]x", "bx", true},
        {"[ab]x", "cx", false},
        {"*", "a/b", true},
        {"*", ".hidden", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"*-*-*", "experience-a-b", true},
        {"[!ab]x", "cx", true},
        {"[!ab]x", "ax", false},
        {"[^ab]x", "ax", false},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[ab", "[ab", true},
        {"[ab", "a", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"\\?", "?", true},
        // One "?" is one character, also outside ASCII.
        {"le?on", "le\xc3\xa7on", true},
        {"[\xc3\xa7]", "\xc3\xa7", true},
        {"\xc3?", "\xc3\xa7", false},
        {"?", "\xff", true},
        {"\xff", "\xff", true},
    };
    // Labels are read as UTF-8 characters: `\xc3?` cannot match the two bytes of one character by
    // halves, while a stray `\xff`, which is not valid UTF-8, counts as one character.
    for (const auto& c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
}

} // namespace
} // namespace velmora::config
