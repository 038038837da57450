/*
 * Runs the URL parser against a shared JSON data set and against small literal cases for hosts,
 * Punycode, state overrides and malformed bytes. The data-driven test parses each input, with its
 * base if it has one, and compares the serialized address and its components with the recorded
 * strings. Inputs in k_uts46_cases are left out but counted, and the count is checked at the end,
 * so the list and the data have to change together.
 */
#include "config/url.hpp"

#include "test_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velmora::config {
namespace {

using testing::load_test_data;

// Cases whose expected host needs the UTS-46 mapping or validation tables, which this parser does
// not carry (it lower-cases ASCII and Punycode-encodes other labels as they are). Each is listed by
// input so that a new failure elsewhere cannot hide behind this list.
const std::set<std::string> k_uts46_cases = {
    // Mathematical bold letters: NFKC-style mapping to "localhost", which file URLs then drop.
    "file://loC\U0001D400\U0001D40B\U0001D407\U0001D428\U0001D42C\U0001D42D/usr/bin",
    // "xn--pokxncvks" decodes to enclosed CJK signs that UTS-46 maps, so the label is not valid
    // as it stands; seeing that needs the mapping table.
    "http://a.b.c.xn--pokxncvks",
    "http://10.0.0.xn--pokxncvks",
    "http://a.b.c.XN--pokxncvks",
    "http://a.b.c.Xn--pokxncvks",
    "http://10.0.0.XN--pokxncvks",
    "http://10.0.0.xN--pokxncvks",
};

TEST(UrlConformance, agrees_with_the_shared_url_test_data) {
    const auto data = load_test_data("urltestdata.json");
    int passed = 0;
    int skipped = 0;
    // An ASSERT leaves the whole test at the first bad case, while an EXPECT lets the loop go on,
    // so passed also counts cases with a failed EXPECT.
    for (const auto& entry : data) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string input = entry["input"].get<std::string>();
        if (k_uts46_cases.count(input) != 0) {
            ++skipped;
            continue;
        }
        SCOPED_TRACE("input: " + input);
        std::optional<Url> base;
        if (entry.contains("base") && !entry["base"].is_null()) {
            auto parsed_base = Url::parse(entry["base"].get<std::string>());
            ASSERT_TRUE(parsed_base.ok());
            base = *parsed_base;
        }
        // base is declared outside the if so that this pointer stays valid during the call; null
        // means the input stands alone.
        const auto url = Url::parse(input, base ? &*base : nullptr);
        if (entry.value("failure", false)) {
            // The streamed text is evaluated only if the expectation fails, that is when url holds
            // a value, so href() is not called on a failed result.
            EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
            ++passed;
            continue;
        }
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(url->href(), entry["href"].get<std::string>());
        if (entry.contains("origin")) {
            EXPECT_EQ(url->origin(), entry["origin"].get<std::string>());
        }
        EXPECT_EQ(url->protocol(), entry["protocol"].get<std::string>());
        EXPECT_EQ(url->username(), entry["username"].get<std::string>());
        EXPECT_EQ(url->password(), entry["password"].get<std::string>());
        EXPECT_EQ(url->host(), entry["host"].get<std::string>());
        EXPECT_EQ(url->hostname(), entry["hostname"].get<std::string>());
        EXPECT_EQ(url->port(), entry["port"].get<std::string>());
        EXPECT_EQ(url->pathname(), entry["pathname"].get<std::string>());
        EXPECT_EQ(url->search(), entry["search"].get<std::string>());
        EXPECT_EQ(url->hash(), entry["hash"].get<std::string>());
        ++passed;
    }
    std::cout << "url test data: " << passed << " run, " << skipped << " skipped (UTS-46)\n";
    // With seven listed inputs skipped must be 7: one that vanishes from the data lowers it, one
    // that occurs twice raises it.
    EXPECT_EQ(skipped, static_cast<int>(k_uts46_cases.size())) << "a skipped input left the data";
}

struct HostCase {
    const char* input;
    const char* hostname; // nullptr: the address is refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const HostCase& host_case, std::ostream* out) {
    *out << host_case.input;
}

class HostParsing : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostParsing, reads_every_ipv4_and_ipv6_form) {
    const auto& param = GetParam();
    const auto url = Url::parse(std::string("http://") + param.input + "/");
    if (param.hostname == nullptr) {
        EXPECT_FALSE(url.ok()) << url->hostname();
        return;
    }
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->hostname(), param.hostname);
}

// The last part of a short IPv4 form fills the remaining bytes: in 0x7f.1 the 1 covers three,
// giving 127.0.0.1. A leading 0 means octal, so 09 is refused, and 4294967296 is 2^32, one past
// the largest address. 1.2.3.foo stays a name because its last label is not a number. IPv6
// shortens the longest run of zeros, here the three before the 3. The literal with \xBC is split
// because the c after it would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostParsing,
    ::testing::Values(
        HostCase{"0x7f.1", "127.0.0.1"}, HostCase{"017700000001", "127.0.0.1"},
        HostCase{"2130706433", "127.0.0.1"}, HostCase{"127.0.0.1.", "127.0.0.1"},
        HostCase{"0x", "0.0.0.0"}, HostCase{"4294967296", nullptr}, HostCase{"256.0.0.1", nullptr},
        HostCase{"1.2.3.4.5", nullptr}, HostCase{"09.1", nullptr},
        HostCase{"1.2.3.foo", "1.2.3.foo"}, HostCase{"[0:0:0:0:0:0:0:1]", "[::1]"},
        HostCase{"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
        HostCase{"[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"}, HostCase{"[1::2::3]", nullptr},
        HostCase{"[::1", nullptr}, HostCase{"EXAMPLE.com", "example.com"},
        HostCase{"ex%41mple.com", "example.com"},
        HostCase{"b\xC3\xBC"
                 "cher.de",
                 "xn--bcher-kva.de"},
        HostCase{"xn--bcher-kva.de", "xn--bcher-kva.de"}, HostCase{"xn--a.de", nullptr},
        HostCase{"xn--ascii-.de", nullptr}, HostCase{"exa mple.com", nullptr},
        HostCase{"exa%25mple.com", nullptr}, HostCase{"a|b", nullptr}));

TEST(Punycode, encodes_and_decodes_the_rfc_3492_samples) {
    // RFC 3492 7.1 (B) Chinese (simplified) and (L) the Japanese sample with ASCII letters.
    const std::u32string chinese = U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587";
    // This sample has no ASCII characters, so its code has no hyphen; the mixed one puts its own,
    // 3B, before a hyphen.
    EXPECT_EQ(*punycode_encode(chinese), "ihqwcrb4cv8a8dqg056pqjye");
    EXPECT_EQ(*punycode_decode("ihqwcrb4cv8a8dqg056pqjye"), chinese);
    const std::u32string mixed = U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f";
    EXPECT_EQ(*punycode_encode(mixed), "3B-ww4c5e180e575a65lsy2b");
    EXPECT_EQ(*punycode_decode("3B-ww4c5e180e575a65lsy2b"), mixed);
    // Each 9 has the digit value 35, above the largest threshold of 26, so the number never ends
    // and decoding has to fail. In the next line ! is no Punycode digit.
    EXPECT_FALSE(punycode_decode("99999999999999999").ok());
    EXPECT_FALSE(punycode_decode("a!").ok());
}

TEST(UrlStateOverride, port_state_keeps_leading_digits_and_drops_the_default_port) {
    auto url = *Url::parse("https://example.com:1/");
    ASSERT_TRUE(url.parse_with_state_override("8080abc", UrlParseState::port).ok());
    EXPECT_EQ(url.port(), "8080");
    // 443 is the default of https, so it is kept as an empty port and replaces the 8080 set above.
    ASSERT_TRUE(url.parse_with_state_override("443", UrlParseState::port).ok());
    EXPECT_EQ(url.port(), "");
    EXPECT_FALSE(url.parse_with_state_override("x", UrlParseState::port).ok());
    // 65536 is one more than a 16-bit port can hold.
    EXPECT_FALSE(url.parse_with_state_override("65536", UrlParseState::port).ok());
}

TEST(UrlStateOverride, hostname_state_refuses_a_port_and_stops_at_a_path) {
    auto url = *Url::parse("https://example.com/");
    // The refused call must leave the old host in place, which the next line checks.
    EXPECT_FALSE(url.parse_with_state_override("other.test:8080", UrlParseState::hostname).ok());
    EXPECT_EQ(url.hostname(), "example.com");
    ASSERT_TRUE(url.parse_with_state_override("Other.TEST/ignored", UrlParseState::hostname).ok());
    EXPECT_EQ(url.hostname(), "other.test");
    EXPECT_EQ(url.pathname(), "/");
}

TEST(UrlParsing, never_fails_hard_on_malformed_utf8_or_control_bytes) {
    // The explicit length 11 counts nine characters, the zero byte and b; without it the string
    // would end at the zero byte.
    const std::string inputs[] = {std::string("http://a/\xFF\xFE"), std::string("http://\xC0\x80/"),
                                  std::string("http://a/\0b", 11), std::string("\xE2\x82")};
    for (const auto& input : inputs) {
        const auto url = Url::parse(input);
        if (url.ok()) {
            EXPECT_FALSE(url->href().empty());
        }
    }
    // FF is not valid UTF-8, so it becomes U+FFFD, whose bytes EF BF BD are then percent-encoded.
    EXPECT_EQ(Url::parse("http://a/\xFF")->pathname(), "/%EF%BF%BD");
}

} // namespace
} // namespace velmora::config
