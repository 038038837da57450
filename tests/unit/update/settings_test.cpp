/*
 * Tests how the updater section of the configuration becomes typed settings. Each test builds a
 * JSON section in place, passes it to the parser through a small wrapper, and looks at the
 * settings or the error. Together they fix the defaults, the accepted key spellings, the type and
 * duplicate checks, and the rule that endpoints use https unless the section opts out.
 */
#include "update/updater_settings.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using Json = nlohmann::json;

// The placeholders are still unfilled at this stage, so URL validation has to accept the double
// braces in the query.
constexpr const char* kEndpoint =
    "https://127.0.0.1:8443/api/public/desktop-update?runtime=gtk"
    "&target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The parser takes a pointer so that a missing section can be passed as null, which this wrapper
// cannot express; that case is tested directly.
Result<UpdaterSettings> parse(const Json& section) {
    return parse_updater_settings(&section);
}

TEST(UpdaterSettings, reads_the_shipped_section_with_defaults_for_the_rest) {
    auto settings = parse(Json{
        {"endpoints", {kEndpoint}}, {"pubkey", "KEY"}, {"windows", {{"installMode", "passive"}}}});
    ASSERT_TRUE(settings.ok()) << settings.error().message;
    // The endpoint is stored exactly as written, with its placeholders.
    EXPECT_EQ(settings->endpoints, std::vector<std::string>{kEndpoint});
    EXPECT_EQ(settings->pubkey, "KEY");
    EXPECT_EQ(settings->install_mode, InstallMode::Passive);
    EXPECT_TRUE(settings->installer_args.empty());
    // None of these switches is in the section, so each one must be off by default; a loosened
    // check needs an explicit setting.
    EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
    EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
    EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
    EXPECT_FALSE(settings->require_signed_version);
    EXPECT_FALSE(settings->allow_downgrades);
}

TEST(UpdaterSettings, accepts_both_spellings_of_each_key) {
    auto camel = parse(Json{{"pubkey", "K"},
                            {"windows", {{"installMode", "quiet"}, {"installerArgs", {"/a"}}}},
                            {"dangerousInsecureTransportProtocol", true},
                            {"dangerousAcceptInvalidCerts", true},
                            {"dangerousAcceptInvalidHostnames", true},
                            {"requireSignedVersion", true},
                            {"allowDowngrades", true}});
    // allowDowngrades keeps its one spelling here as well. The table of refused sections shows
    // that "allow-downgrades" does not count as a second form of it.
    auto kebab = parse(Json{{"pubkey", "K"},
                            {"windows", {{"install-mode", "quiet"}, {"installer-args", {"/a"}}}},
                            {"dangerous-insecure-transport-protocol", true},
                            {"dangerous-accept-invalid-certs", true},
                            {"dangerous-accept-invalid-hostnames", true},
                            {"require-signed-version", true},
                            {"allowDowngrades", true}});
    // Pointers avoid copying the results. The first dereference gives the Result, and the arrow
    // after it reaches the settings inside.
    for (const auto* settings : {&camel, &kebab}) {
        ASSERT_TRUE(settings->ok()) << settings->error().message;
        EXPECT_EQ((*settings)->install_mode, InstallMode::Quiet);
        EXPECT_EQ((*settings)->installer_args, std::vector<std::string>{"/a"});
        EXPECT_TRUE((*settings)->dangerous_insecure_transport_protocol);
        EXPECT_TRUE((*settings)->dangerous_accept_invalid_certs);
        EXPECT_TRUE((*settings)->dangerous_accept_invalid_hostnames);
        EXPECT_TRUE((*settings)->require_signed_version);
        EXPECT_TRUE((*settings)->allow_downgrades);
    }
    EXPECT_EQ(parse(Json{{"pubkey", "K"}, {"windows", {{"installMode", "basicUi"}}}})->install_mode,
              InstallMode::BasicUi);
}

TEST(UpdaterSettings, refuses_malformed_sections) {
    // message_part is only a fragment, usually the name of the key at fault, so the rest of the
    // wording may change without breaking the test.
    struct Case {
        Json section;
        const char* message_part;
    };
    // Messages use the camelCase path, and array entries carry their index, as in `endpoints[0]`.
    // With both "allow-downgrades" and "allowDowngrades" present, the complaint is about the value
    // 1 and not about a duplicate, so the first key is ignored. Giving both spellings of
    // requireSignedVersion is refused even though the values agree.
    const Case cases[] = {
        {Json::object(), "missing field `pubkey`"},
        {Json{{"pubkey", 5}}, "`pubkey`"},
        {Json{{"pubkey", "K"}, {"endpoints", kEndpoint}}, "`endpoints`"},
        {Json{{"pubkey", "K"}, {"endpoints", {5}}}, "`endpoints[0]`"},
        {Json{{"pubkey", "K"}, {"endpoints", {"not a url"}}}, "invalid URL in `endpoints`"},
        {Json{{"pubkey", "K"}, {"windows", {{"installMode", "silent"}}}}, "`windows.installMode`"},
        {Json{{"pubkey", "K"}, {"windows", {{"installerArgs", "/a"}}}}, "`windows.installerArgs`"},
        {Json{{"pubkey", "K"}, {"windows", "passive"}}, "`windows`"},
        {Json{{"pubkey", "K"}, {"allowDowngrades", "yes"}}, "`allowDowngrades`"},
        {Json{{"pubkey", "K"}, {"allow-downgrades", true}, {"allowDowngrades", 1}},
         "`allowDowngrades`"},
        {Json{{"pubkey", "K"}, {"requireSignedVersion", true}, {"require-signed-version", true}},
         "duplicate field `requireSignedVersion`"},
        {Json::array(), "expected an object"},
    };
    for (const auto& c : cases) {
        auto settings = parse(c.section);
        ASSERT_FALSE(settings.ok()) << c.section.dump();
        EXPECT_NE(settings.error().message.find(c.message_part), std::string::npos)
            << c.section.dump() << " gave " << settings.error().message;
    }
    // No section at all is an error, not a set of defaults.
    EXPECT_FALSE(parse_updater_settings(nullptr).ok());
}

TEST(UpdaterSettings, requires_https_endpoints_unless_insecure_transport_is_allowed) {
    constexpr const char* kMessage =
        "The configured updater endpoint must use a secure protocol like `https`.";
    for (const char* endpoint : {"http://127.0.0.1:8080/update", "ftp://127.0.0.1/update"}) {
        // The insecure endpoint comes second, after a good one, so a check that looked at just the
        // first entry would fail this test.
        auto refused = parse(Json{{"pubkey", "K"}, {"endpoints", {kEndpoint, endpoint}}});
        ASSERT_FALSE(refused.ok()) << endpoint;
        EXPECT_EQ(refused.error().message, kMessage);
        // The same endpoint is accepted once the switch is set, which shows that the scheme was
        // the sole reason for refusing it.
        auto allowed = parse(Json{{"pubkey", "K"},
                                  {"endpoints", {endpoint}},
                                  {"dangerousInsecureTransportProtocol", true}});
        EXPECT_TRUE(allowed.ok()) << endpoint;
    }
    // URL schemes are case-insensitive, so the comparison with https must not depend on how the
    // letters are written.
    EXPECT_TRUE(parse(Json{{"pubkey", "K"}, {"endpoints", {"HTTPS://h/u"}}}).ok());
}

} // namespace
} // namespace velmora::update
