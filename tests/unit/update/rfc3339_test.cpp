/*
 * Tests the RFC 3339 parser in two ways: against a shared JSON table that only says valid or
 * invalid, and with hand-written cases that pin down the parsed fields, the conversion to Unix
 * time, the calendar rules and the error texts.
 */
#include "update/rfc3339.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace velmora::update {
namespace {

TEST(Rfc3339, agrees_with_the_json_schema_date_time_cases) {
    std::ifstream file(VELMORA_TESTDATA_DIR "/jsonschema-format-date-time.json");
    const auto groups = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& group : groups) {
        for (const auto& test : group.at("tests")) {
            // In JSON Schema a format applies to strings only, so other data counts as valid there
            // and has nothing to parse.
            if (!test.at("data").is_string())
                continue;
            const auto text = test.at("data").get<std::string>();
            auto parsed = parse_rfc3339(text);
            EXPECT_EQ(parsed.ok(), test.at("valid").get<bool>())
                << test.at("description") << ": " << text;
            ++checked;
        }
    }
    // Without this, a table with no usable string would pass unnoticed.
    EXPECT_GT(checked, 0);
}

TEST(Rfc3339, reads_every_part_and_the_offset) {
    auto parsed = parse_rfc3339("1990-12-31T15:59:50.123-08:00");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->year, 1990);
    EXPECT_EQ(parsed->month, 12);
    EXPECT_EQ(parsed->day, 31);
    EXPECT_EQ(parsed->hour, 15);
    EXPECT_EQ(parsed->minute, 59);
    EXPECT_EQ(parsed->second, 50);
    // The fraction is kept as its digits, so leading and trailing zeros need not be lost.
    EXPECT_EQ(parsed->fraction, "123");
    EXPECT_EQ(parsed->offset_minutes, -480);
    // 15:59:50 at eight hours behind UTC is 23:59:50 UTC, ten seconds before 1991 begins at
    // 662688000. The fraction does not count.
    EXPECT_EQ(parsed->unix_seconds(), 662687990);
    EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z")->unix_seconds(), 0);
}

TEST(Rfc3339, knows_leap_years) {
    EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").ok());
    // 2000 is divisible by 400 and so is a leap year; 1900 is divisible by 100 only and is not.
    EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z").ok());
    EXPECT_FALSE(parse_rfc3339("1900-02-29T00:00:00Z").ok());
    EXPECT_FALSE(parse_rfc3339("2023-02-29T00:00:00Z").ok());
    EXPECT_FALSE(parse_rfc3339("2023-04-31T00:00:00Z").ok());
}

TEST(Rfc3339, describes_what_is_wrong) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The first problem met decides the message: month 13 has the right shape but is out of range,
    // while a dot with no digit after it is an invalid character.
    const Case cases[] = {
        {"2020-06-19", "premature end of input"},
        {"2020-06-19T08:30", "premature end of input"},
        {"2020-06-19 08:30:00Z", "input contains invalid characters"},
        {"2020-13-19T08:30:00Z", "input is out of range"},
        {"2020-06-19T08:30:00Zx", "trailing input"},
        {"2020-06-19T08:30:00.Z", "input contains invalid characters"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().message, c.message) << c.text;
    }
}

} // namespace
} // namespace velmora::update
