/*
 * Checks the rules for the origins a deployment is configured with. check_deployment_origin takes
 * a setting's name and value and either accepts the value or explains what is wrong with it, and
 * make_app_configuration gives no configuration when one of the three origins breaks those rules.
 */
#include "config/app_config.hpp"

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

TEST(DeploymentSettings, accepts_origins_written_as_a_browser_reports_them) {
    // Ports, IP addresses and bracketed IPv6 hosts are accepted as long as the scheme is https.
    for (const char* origin : {"https://learn.dunel.example", "https://localhost:8443",
                               "https://127.0.0.1:8443", "https://[::1]:8443"}) {
        EXPECT_TRUE(check_deployment_origin("SiteOrigin", origin).ok()) << origin;
    }
}

TEST(DeploymentSettings, refuses_origins_the_access_policy_cannot_use_with_the_reason) {
    struct Case {
        const char* value;
        const char* reason;
    };
    // `localhost:8443` counts as having no scheme, although a URL parser could take `localhost`
    // for one. The last two rows are well-formed, but a browser would report them in lower case
    // and without the default port 443, so the message gives the spelling to use.
    const Case cases[] = {
        {"learn.dunel.example", "has no scheme"},
        {"localhost:8443", "has no scheme"},
        {"", "has no scheme"},
        {"http://learn.dunel.example", "is not https"},
        {"https://", "is not a URL"},
        {"https://learn.dunel.example/", "is not written as a browser reports it: write "
                                         "`https://learn.dunel.example`"},
        {"https://learn.dunel.example/app", "has a path, query or fragment"},
        {"https://learn.dunel.example?x=1", "has a path, query or fragment"},
        {"https://learn.dunel.example#top", "has a path, query or fragment"},
        {"https://user@learn.dunel.example", "names a user"},
        {"https://Learn.Dunel.example", "write `https://learn.dunel.example`"},
        {"https://learn.dunel.example:443", "write `https://learn.dunel.example`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto checked = check_deployment_origin("SiteOrigin", c.value);
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error().message.find(c.reason), std::string::npos)
            << checked.error().message;
        // rfind with position 0 can match only at the start, so the message must open with the
        // setting's name and the quoted value.
        EXPECT_EQ(checked.error().message.rfind(
                      std::string("the deployment setting SiteOrigin `") + c.value + "` ", 0),
                  0u)
            << checked.error().message;
    }
}

TEST(DeploymentSettings, the_configuration_cannot_be_built_around_an_unusable_origin) {
    EXPECT_TRUE(make_app_configuration(deployment(), "2.0.1").ok());
    for (auto field : {&DeploymentSettings::site_origin, &DeploymentSettings::site_origin_www,
                       &DeploymentSettings::hosting_origin}) {
        // Each round starts from fresh valid settings and breaks one field through its member
        // pointer, so the failure cannot come from another field.
        auto settings = deployment();
        settings.*field = "learn.dunel.example";
        auto config = make_app_configuration(settings, "2.0.1");
        ASSERT_FALSE(config.ok());
        EXPECT_NE(config.error().message.find("has no scheme"), std::string::npos);
    }
}

} // namespace
} // namespace velmora::config
