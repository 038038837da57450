/*
 * Pins down how an update check address is made from an endpoint template, and which platform
 * names a manifest is searched for. The tests go from the parts to the whole: escaping one query
 * value, filling placeholders, parsing the result as an absolute URL, then deriving platform keys
 * from the same parameters. Most are tables of input and expected text, with the input streamed
 * into the failure message. The last test depends on the platform it is compiled for.
 */
#include "update/address.hpp"
#include "update/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

// The bundle type "unknown" adds no installer key, so these parameters yield the single platform
// key "linux-x86_64".
const CheckParameters kParams{"2.0.1", "linux", "x86_64", "unknown"};

TEST(PercentEncoding, encodes_plus_controls_delete_and_high_bytes_only) {
    EXPECT_EQ(percent_encode_query_value("2.0.1+5"), "2.0.1%2B5");
    EXPECT_EQ(percent_encode_query_value("2.0.1-rc.1"), "2.0.1-rc.1");
    // A space stays as it is while the control bytes on either side of the range, 0x01 and 0x1F,
    // and delete, 0x7F, are escaped.
    EXPECT_EQ(percent_encode_query_value(std::string("a\x01\x1f\x7f b", 6)), "a%01%1F%7F b");
    // Escaping works byte by byte: the two UTF-8 bytes of one accented letter become two escapes.
    EXPECT_EQ(percent_encode_query_value("\xc3\xa9"), "%C3%A9");
    // Query delimiters and the percent sign pass through, so a value holding them would alter the
    // address it is put into. Callers must not count on this function to escape them.
    EXPECT_EQ(percent_encode_query_value("&=?/#%"), "&=?/#%");
}

TEST(CheckAddress, fills_every_placeholder_in_both_spellings) {
    const CheckParameters params{"2.0.1+5", "windows", "x86_64", "nsis"};
    struct Case {
        const char* endpoint;
        const char* expected;
    };
    // The "+" in the version shows that values are escaped as they are filled in. A placeholder
    // may occur twice or sit in the path, and an unknown one stays in the address with its braces.
    const Case cases[] = {
        {"https://h/u?v={{current_version}}", "https://h/u?v=2.0.1%2B5"},
        {"https://h/u?t={{target}}", "https://h/u?t=windows"},
        {"https://h/u?a={{arch}}", "https://h/u?a=x86_64"},
        {"https://h/u?b={{bundle_type}}", "https://h/u?b=nsis"},
        {"https://h/u?v=%7B%7Bcurrent_version%7D%7D", "https://h/u?v=2.0.1%2B5"},
        {"https://h/u?t=%7B%7Btarget%7D%7D", "https://h/u?t=windows"},
        {"https://h/u?a=%7B%7Barch%7D%7D", "https://h/u?a=x86_64"},
        {"https://h/u?b=%7B%7Bbundle_type%7D%7D", "https://h/u?b=nsis"},
        {"https://h/{{target}}/{{arch}}/{{target}}", "https://h/windows/x86_64/windows"},
        {"https://h/u?x={{unknown}}", "https://h/u?x={{unknown}}"},
    };
    for (const auto& c : cases) {
        auto address = build_check_address(c.endpoint, params);
        ASSERT_TRUE(address.ok()) << c.endpoint << ": " << address.error().message;
        EXPECT_EQ(*address, c.expected) << c.endpoint;
    }
}

TEST(CheckAddress, builds_the_configured_endpoint_in_query_order) {
    auto address = build_check_address("https://127.0.0.1:8443/api/public/"
                                       "desktop-update?runtime=gtk&target={{target}}&arch={{arch}}"
                                       "&current_version={{current_version}}",
                                       kParams);
    ASSERT_TRUE(address.ok());
    EXPECT_EQ(*address, "https://127.0.0.1:8443/api/public/desktop-update?runtime=gtk&target=linux"
                        "&arch=x86_64&current_version=2.0.1");
}

TEST(CheckAddress, reports_the_url_parser_error_for_an_address_that_does_not_parse) {
    for (const char* endpoint :
         {"https://h/a b?v={{current_version}}", "{{target}}://h/", "https://"}) {
        auto address = build_check_address(endpoint, kParams);
        ASSERT_FALSE(address.ok()) << endpoint;
        EXPECT_FALSE(address.error().message.empty());
    }
}

TEST(AbsoluteUrl, normalises_what_it_accepts) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The hexadecimal host follows the browsers' IPv4 rules: 0x7f is 127, and the last part fills
    // the three remaining bytes, so 1 gives 0.0.1. In the path, "a/.." cancels out and "."
    // vanishes, leaving /b/c.
    const Case cases[] = {
        {"HTTPS://h/u", "https://h/u"},
        {"https://h", "https://h/"},
        {"https://h:8443/a/../b/./c", "https://h:8443/b/c"},
        {"https://[::1]:8443/x", "https://[::1]:8443/x"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"ftp://127.0.0.1/update", "ftp://127.0.0.1/update"},
        {"https://h/x?y=1&z=%20#frag", "https://h/x?y=1&z=%20#frag"},
    };
    for (const auto& c : cases) {
        auto url = parse_absolute_url(c.text);
        ASSERT_TRUE(url.ok()) << c.text << ": " << url.error().message;
        EXPECT_EQ(*url, c.expected) << c.text;
        EXPECT_EQ(url_scheme(c.text), std::string(c.expected).substr(0, url->find(':')));
    }
}

TEST(AbsoluteUrl, refuses_what_a_browser_would_repair_or_resolve) {
    // Besides malformed text, the list holds well-formed addresses with schemes that are not
    // accepted, and port 99999, which is above the 65535 a port can reach.
    for (const char* text :
         {"https://h/a b", "https://h/\x01", "https://h/\x7f", "https://h\\x", "https://h/x\\y",
          "https://", "https://127.0.0.1:99999/", "https://h:abc/", "not a url", "/relative/p.run",
          "p.run", "mailto:a@b", "linux://h/", "javascript:alert(1)", ""}) {
        EXPECT_FALSE(parse_absolute_url(text).ok()) << text;
        // A refused address has no scheme at all, even where one could be read off its start, so
        // an empty answer also means that the address is unusable.
        EXPECT_EQ(url_scheme(text), "") << text;
    }
}

TEST(PlatformKeys, puts_the_installer_key_first_when_the_bundle_is_known) {
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((CheckParameters{"2.0.1", "windows", "x86_64", "nsis"}.platform_keys()),
              (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
    EXPECT_EQ((CheckParameters{"2.0.1", "linux", "x86_64", "appimage"}.platform_keys()),
              (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
    EXPECT_EQ((CheckParameters{"2.0.1", "linux", "x86_64", "unknown"}.platform_keys()),
              (std::vector<std::string>{"linux-x86_64"}));
    // A bundle type outside the known installers is treated like "unknown": it adds no key, and
    // the general one remains.
    EXPECT_EQ((CheckParameters{"2.0.1", "linux", "x86_64", "snap"}.platform_keys()),
              (std::vector<std::string>{"linux-x86_64"}));
}

TEST(PlatformKeys, describes_this_build) {
    const auto params = current_check_parameters("2.0.1");
#if defined(_WIN32)
    // The Windows program ships in its NSIS setup executable and asks for that installer first.
    EXPECT_EQ(params.target, "windows");
    EXPECT_EQ(params.bundle_type, "nsis");
    EXPECT_EQ(params.platform_keys(),
              (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
#else
    EXPECT_EQ(params.target, "linux");
    EXPECT_EQ(params.bundle_type, "unknown");
#if defined(__x86_64__)
    // Checked on x86_64 only, because the expected key spells out the architecture.
    EXPECT_EQ(params.platform_keys(), (std::vector<std::string>{"linux-x86_64"}));
#endif
#endif
}

} // namespace
} // namespace velmora::update
