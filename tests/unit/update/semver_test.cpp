/*
 * Tests parsing, printing and ordering of semantic versions, mostly from one JSON table that each
 * test loads anew and reads by section. Valid texts must survive a round trip, and invalid ones
 * must give a message. The ordering tests cover the usual precedence and then a stricter total
 * order in which build metadata counts, so versions that differ only in metadata are not equal.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace velmora::update {
namespace {

nlohmann::json cases() {
    std::ifstream file(VELMORA_TESTDATA_DIR "/semver-cases.json");
    return nlohmann::json::parse(file);
}

// For texts that should be valid. A failure is recorded but does not stop the test; the default
// version returned then merely keeps the comparison going.
SemVer parse(const std::string& text) {
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error().message);
    return parsed ? *parsed : SemVer{};
}

TEST(SemVer, accepts_every_valid_version_and_prints_it_back_unchanged) {
    const auto data = cases();
    for (const auto& entry : data.at("valid")) {
        const auto text = entry.at("version").get<std::string>();
        auto parsed = SemVer::parse(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
        // Compares with the input itself, so normalising anything, such as zeros in build
        // metadata, would fail here.
        EXPECT_EQ(parsed->to_string(), text);
    }
}

TEST(SemVer, refuses_every_invalid_version_with_a_message) {
    const auto data = cases();
    for (const auto& entry : data.at("invalid")) {
        const auto text = entry.at("version").get<std::string>();
        auto parsed = SemVer::parse(text);
        EXPECT_FALSE(parsed.ok()) << "accepted " << text;
        if (!parsed) {
            EXPECT_FALSE(parsed.error().message.empty());
        }
    }
}

TEST(SemVer, refuses_numbers_beyond_64_bits_instead_of_wrapping) {
    const auto data = cases();
    for (const auto& entry : data.at("valid_but_exceed_uint64")) {
        auto parsed = SemVer::parse(entry.at("version").get<std::string>());
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().message.find("exceeds"), std::string::npos);
    }
    // The largest 64-bit value, 2^64 - 1, must still be read exactly, and the next number up must
    // be refused.
    EXPECT_EQ(parse("18446744073709551615.0.0").major, 18446744073709551615ull);
    EXPECT_FALSE(SemVer::parse("18446744073709551616.0.0").ok());
}

TEST(SemVer, orders_precedence_chains_and_pairs) {
    const auto data = cases();
    for (const auto& entry : data.at("precedence_ascending_chains")) {
        const auto& chain = entry.at("chain");
        // Comparing neighbours is enough if the order is transitive. Writing i + 1 < size also
        // avoids the unsigned wrap that size - 1 would give for an empty chain.
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            EXPECT_LT(parse(chain[i]), parse(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    }
    for (const auto& entry : data.at("precedence_greater_pairs")) {
        const auto greater = parse(entry.at("greater"));
        const auto lesser = parse(entry.at("lesser"));
        EXPECT_GT(greater, lesser) << entry.at("greater") << " > " << entry.at("lesser");
        // The reverse direction is checked too, so an operator that disagrees with its mirror
        // image is caught.
        EXPECT_LT(lesser, greater);
    }
}

TEST(SemVer, counts_build_metadata_in_the_order) {
    const auto data = cases();
    for (const auto& entry : data.at("build_metadata_ascending_chains")) {
        const auto& chain = entry.at("chain");
        for (size_t i = 0; i + 1 < chain.size(); ++i)
            EXPECT_LT(parse(chain[i]), parse(chain[i + 1])) << chain[i] << " < " << chain[i + 1];
    }
    for (const auto& entry : data.at("build_ignored_in_source")) {
        const auto a = parse(entry.at("a"));
        const auto b = parse(entry.at("b"));
        const int expected = entry.at("program_order_derived").get<int>();
        const auto order = a <=> b;
        // The result of <=> can only be compared with zero, so it is reduced to -1, 0 or 1 to
        // match the number in the table.
        EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), expected)
            << entry.at("a") << " vs " << entry.at("b");
    }
    // The SemVer standard ignores build metadata in precedence; here a version with metadata ranks
    // above the same one without it.
    EXPECT_GT(parse("2.0.1+1"), parse("2.0.1"));
    EXPECT_EQ(parse("2.0.1"), parse("2.0.1"));
}

TEST(SemVer, breaks_leading_zero_ties_with_fewer_zeros_lower) {
    const auto data = cases();
    for (const auto& entry : data.at("build_metadata_leading_zero_ties")) {
        const auto& pair = entry.at("pair");
        EXPECT_LT(parse(pair[0]), parse(pair[1])) << pair[0] << " < " << pair[1];
        EXPECT_NE(parse(pair[0]), parse(pair[1]));
    }
    // Value comes first and the count of zeros only breaks ties. That gives 0 < 00 < 1 and 01 <
    // 001 < 2, so "00" stays below "1" although it is longer.
    EXPECT_LT(parse("1.0.0+0"), parse("1.0.0+00"));
    EXPECT_LT(parse("1.0.0+00"), parse("1.0.0+1"));
    EXPECT_LT(parse("1.0.0+01"), parse("1.0.0+001"));
    EXPECT_LT(parse("1.0.0+001"), parse("1.0.0+2"));
}

TEST(SemVer, compares_long_numeric_identifiers_by_value) {
    // Both numbers are beyond 64 bits, so converting them to an integer cannot work. As plain
    // text, "999..." would wrongly sort after "1000...".
    EXPECT_LT(parse("1.0.0-99999999999999999999"), parse("1.0.0-100000000000000000000"));
    EXPECT_LT(parse("1.0.0+99999999999999999999"), parse("1.0.0+100000000000000000000"));
    EXPECT_LT(parse("1.0.0-9"), parse("1.0.0-10"));
    // A numeric identifier ranks below one with letters, whatever its value.
    EXPECT_LT(parse("1.0.0-10"), parse("1.0.0-a"));
}

TEST(SemVer, strips_only_lower_case_leading_v) {
    EXPECT_EQ(strip_leading_v("v2.1.0"), "2.1.0");
    EXPECT_EQ(strip_leading_v("vv2.1.0"), "2.1.0");
    EXPECT_EQ(strip_leading_v("V2.1.0"), "V2.1.0");
    // Nothing requires a version to follow, so a text made up of "v"s alone ends up empty.
    EXPECT_EQ(strip_leading_v("vvv"), "");
}

} // namespace
} // namespace velmora::update
