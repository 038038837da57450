/*
 * Follows a release manifest from raw text to an update decision. `parse_manifest_body` turns the
 * body into JSON, `read_release_manifest` checks it and gives a typed manifest, and
 * `decide_update` picks the package for a platform and compares versions. The helpers build
 * manifests and run the last two steps, so most decision tests need only a JSON value and a set of
 * parameters. Many tests compare error texts word for word, so rewording a message in the reader
 * breaks them.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

using Json = nlohmann::json;

// The last value decides which platform keys are tried. With "nsis" the tests expect
// `windows-x86_64-nsis` and then `windows-x86_64`; with "unknown" they expect `linux-x86_64`
// alone.
const CheckParameters kLinux{"2.0.1", "linux", "x86_64", "unknown"};
const CheckParameters kWindowsNsis{"2.0.1", "windows", "x86_64", "nsis"};

// The name goes into both the URL and the signature, so a test can tell from either one which
// entry was picked.
Json entry(const std::string& name) {
    return Json{{"url", "https://127.0.0.1:8443/updates/" + name}, {"signature", "SIG-" + name}};
}

Json static_manifest(const std::string& version, Json platforms) {
    return Json{{"version", version},
                {"notes", "Fixes"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", std::move(platforms)}};
}

// The result is dereferenced unchecked, so `text` must be a valid version.
SemVer version(const char* text) {
    return *SemVer::parse(text);
}

// There are three outcomes: an error, success with an empty optional when there is nothing to
// install, and success with an update. Tests therefore check `ok()` before `has_value()`. A
// manifest that cannot be read comes back as the same kind of error as a failed decision.
Result<std::optional<AvailableUpdate>> decide(const Json& value, const CheckParameters& params,
                                              bool allow_downgrades = false) {
    auto manifest = read_release_manifest(value);
    if (!manifest)
        return manifest.take_error();
    UpdaterSettings settings;
    settings.allow_downgrades = allow_downgrades;
    return decide_update(value, *manifest, version(params.current_version.c_str()), params,
                         settings);
}

// An accepted manifest gives a marker that no expected message equals, so a test waiting for an
// error fails with readable text.
std::string error_of(const Json& value) {
    auto manifest = read_release_manifest(value);
    return manifest ? std::string("<accepted>") : manifest.error().message;
}

TEST(ManifestReader, reads_the_static_form) {
    const Json value = static_manifest("2.0.2", {{"linux-x86_64", entry("a.run")}});
    auto manifest = read_release_manifest(value);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), "2.0.2");
    EXPECT_EQ(manifest->notes, "Fixes");
    ASSERT_TRUE(manifest->pub_date.has_value());
    EXPECT_EQ(manifest->pub_date->year, 2026);
    ASSERT_TRUE(manifest->platforms.has_value());
    EXPECT_EQ(manifest->platforms->at("linux-x86_64").signature, "SIG-a.run");
}

TEST(ManifestReader, reads_the_dynamic_form) {
    auto manifest = read_release_manifest(
        Json{{"version", "2.0.2"}, {"url", "https://h/p.run"}, {"signature", "S"}});
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    // Without `platforms`, the package is described by the top-level `url` and `signature`; notes
    // and date may be absent.
    EXPECT_FALSE(manifest->platforms.has_value());
    EXPECT_EQ(manifest->url, "https://h/p.run");
    EXPECT_EQ(manifest->signature, "S");
    EXPECT_FALSE(manifest->notes.has_value());
    EXPECT_FALSE(manifest->pub_date.has_value());
}

TEST(ManifestReader, accepts_name_for_version_but_not_both) {
    auto named =
        read_release_manifest(Json{{"name", "v2.0.2"}, {"url", "https://h/p"}, {"signature", "S"}});
    ASSERT_TRUE(named.ok()) << named.error().message;
    EXPECT_EQ(named->version.to_string(), "2.0.2");
    // Both members together are refused even though their values agree, and the message speaks of
    // `version` although the other member is called `name`.
    EXPECT_EQ(
        error_of(Json{
            {"name", "2.0.2"}, {"version", "2.0.2"}, {"url", "https://h/p"}, {"signature", "S"}}),
        "duplicate field `version`");
    EXPECT_EQ(error_of(Json{{"url", "https://h/p"}, {"signature", "S"}}),
              "missing field `version`");
}

TEST(ManifestReader, strips_any_number_of_lower_case_v_only) {
    struct Case {
        Json version;
        const char* expected; // nullptr: refused
    };
    // Lower-case "v" is stripped as often as it occurs, but a capital "V" or a leading space is
    // refused. The numbers 2.1 and 210 and the null value fail because the version must be a
    // string. Build metadata survives: "v2.1.0+b.7" becomes "2.1.0+b.7".
    const Case cases[] = {
        {"2.1.0", "2.1.0"},   {"v2.1.0", "2.1.0"},
        {"vv2.1.0", "2.1.0"}, {"V2.1.0", nullptr},
        {" 2.1.0", nullptr},  {"2.1", nullptr},
        {2.1, nullptr},       {210, nullptr},
        {Json(), nullptr},    {"v2.1.0+b.7", "2.1.0+b.7"},
    };
    for (const auto& c : cases) {
        auto manifest = read_release_manifest(
            Json{{"version", c.version}, {"url", "https://h/p"}, {"signature", "S"}});
        if (c.expected == nullptr) {
            EXPECT_FALSE(manifest.ok()) << c.version.dump();
        } else {
            ASSERT_TRUE(manifest.ok()) << c.version.dump() << ": " << manifest.error().message;
            EXPECT_EQ(manifest->version.to_string(), c.expected);
        }
    }
}

TEST(ManifestReader, keeps_the_last_of_repeated_keys) {
    // Repeats of the same key are settled while the text is parsed, so the reader sees only
    // "2.0.2" and the new URL. This differs from `name` beside `version`, which are two keys and
    // are refused.
    auto value = parse_manifest_body(R"({"version":"2.0.0","version":"2.0.2",
        "url":"https://h/old","signature":"S","url":"https://h/new"})");
    ASSERT_TRUE(value.ok()) << value.error().message;
    auto manifest = read_release_manifest(*value);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    EXPECT_EQ(manifest->version.to_string(), "2.0.2");
    EXPECT_EQ(manifest->url, "https://h/new");
}

TEST(ManifestReader, refuses_bodies_that_are_not_json) {
    // The last two bodies are near misses: a complete object followed by stray text, and a string
    // holding a byte that is not valid UTF-8.
    for (const char* body :
         {"", " ", "{", "<html></html>", "{\"version\":\"2.0.2\"} x", "{\"version\":\"\xff\"}"}) {
        auto value = parse_manifest_body(body);
        ASSERT_FALSE(value.ok()) << body;
        EXPECT_TRUE(value.error().message.starts_with("error decoding response body"));
    }
}

TEST(ManifestReader, refuses_deep_nesting_and_swarms_of_values_before_building_a_tree) {
    // `depth` counts the outer object, so only `depth - 1` arrays are added: `nested(64)` is one
    // object around 63 arrays.
    auto nested = [](std::size_t depth) {
        return R"({"version":"2.0.2","url":"https://h/p","signature":"s","x":)" +
               std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // 64 levels, the object itself included, are a manifest like any other.
    auto deepest = parse_manifest_body(nested(64));
    ASSERT_TRUE(deepest.ok()) << deepest.error().message;
    EXPECT_TRUE(read_release_manifest(*deepest).ok());

    const std::string too_deep = "error decoding response body: nested deeper than 64 levels";
    // 65 is the first depth refused, one past the limit. Eight million levels would exhaust the
    // stack of a reader that recursed once per level, so the limit has to act during parsing.
    for (std::size_t depth : {65u, 8000000u}) {
        SCOPED_TRACE(depth);
        auto refused = parse_manifest_body(nested(depth));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, too_deep);
    }

    // The empty arrays alone reach `kMaxManifestValues`; the object, the list around them and the
    // other members push the count over it. The expected message spells out 100000, so it must
    // change together with the constant.
    std::string swarm = R"({"version":"2.0.2","url":"https://h/p","signature":"s","x":[)";
    for (std::size_t i = 0; i < kMaxManifestValues; ++i)
        swarm += i == 0 ? "[]" : ",[]";
    swarm += "]}";
    auto refused = parse_manifest_body(swarm);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "error decoding response body: more than 100000 values");
}

TEST(ManifestReader, counts_null_as_absent_for_optional_members) {
    // A null `platforms` selects the dynamic form, just as a missing one does. For `url` and
    // `signature`, which that form needs, null gives the "was not set" message rather than a
    // complaint about the type.
    auto manifest = read_release_manifest(Json{{"version", "2.0.2"},
                                               {"notes", nullptr},
                                               {"pub_date", nullptr},
                                               {"platforms", nullptr},
                                               {"url", "https://h/p"},
                                               {"signature", "S"}});
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    EXPECT_FALSE(manifest->platforms.has_value());
    EXPECT_EQ(error_of(Json{{"version", "2.0.2"}, {"url", nullptr}, {"signature", "S"}}),
              "the `url` field was not set on the updater response");
    EXPECT_EQ(error_of(Json{{"version", "2.0.2"}, {"url", "https://h/p"}, {"signature", nullptr}}),
              "the `signature` field was not set on the updater response");
}

TEST(ManifestReader, gives_the_specified_messages_for_missing_and_malformed_members) {
    struct Case {
        Json value;
        std::string expected;
    };
    // When both package members are missing, `url` is the one reported. The two bad dates fail
    // differently: "2020-06-22" is a good start that stops before the time, while "22/06/2020" has
    // a character that does not belong there.
    const Case cases[] = {
        {Json{{"version", "2.0.2"}, {"signature", "S"}},
         "the `url` field was not set on the updater response"},
        {Json{{"version", "2.0.2"}}, "the `url` field was not set on the updater response"},
        {Json{{"version", "2.0.2"}, {"url", "https://h/p"}},
         "the `signature` field was not set on the updater response"},
        {Json{{"version", "2.0.2"},
              {"pub_date", "2020-06-22"},
              {"url", "https://h/p"},
              {"signature", "S"}},
         "invalid value for `pub_date`: premature end of input"},
        {Json{{"version", "2.0.2"},
              {"pub_date", "22/06/2020"},
              {"url", "https://h/p"},
              {"signature", "S"}},
         "invalid value for `pub_date`: input contains invalid characters"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.value), c.expected) << c.value.dump();
}

TEST(ManifestReader, refuses_members_of_the_wrong_type) {
    // Not every case is a wrong JSON type. A platform entry lacking its signature or its URL is
    // refused as well, and so are "p.run" and "/relative/p.run", which are strings but not
    // absolute URLs.
    const Json cases[] = {
        Json::array(),
        Json("2.0.2"),
        Json{{"version", "2.0.2"}, {"notes", 5}, {"url", "https://h/p"}, {"signature", "S"}},
        Json{{"version", "2.0.2"}, {"pub_date", 5}, {"url", "https://h/p"}, {"signature", "S"}},
        Json{{"version", "2.0.2"}, {"platforms", Json::array()}},
        Json{{"version", "2.0.2"}, {"platforms", {{"linux-x86_64", "https://h/p"}}}},
        Json{{"version", "2.0.2"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/p"}}}}}},
        Json{{"version", "2.0.2"}, {"platforms", {{"linux-x86_64", {{"signature", "S"}}}}}},
        Json{{"version", "2.0.2"},
             {"platforms", {{"linux-x86_64", {{"url", "p.run"}, {"signature", "S"}}}}}},
        Json{{"version", "2.0.2"}, {"url", "/relative/p.run"}, {"signature", "S"}},
        Json{{"version", "2.0.2"}, {"url", 5}, {"signature", "S"}},
        Json{{"version", "2.0.2"}, {"url", "https://h/p"}, {"signature", true}},
    };
    for (const auto& value : cases)
        EXPECT_FALSE(read_release_manifest(value).ok()) << value.dump();
}

TEST(ManifestReader, checks_the_version_before_the_date_and_the_date_before_the_package) {
    // Each value here has several faults, and the one reported shows the order of the checks.
    // "2.0" is a bad version beside a bad date, so the message must not mention the date.
    EXPECT_EQ(error_of(Json{{"version", "2.0"}, {"pub_date", "bad"}}).find("pub_date"),
              std::string::npos);
    // Here the version is good but the date is bad and the package is missing; the date must be
    // reported first.
    EXPECT_TRUE(error_of(Json{{"version", "2.0.2"}, {"pub_date", "bad"}})
                    .starts_with("invalid value for `pub_date`: "));
    // A static manifest still reads its top-level url, so a broken one fails it.
    Json both = static_manifest("2.0.2", {{"linux-x86_64", entry("a.run")}});
    both["url"] = "not a url";
    EXPECT_NE(error_of(both).find("`url`"), std::string::npos);
    // An entry for another platform is read too: any malformed entry fails the manifest.
    EXPECT_NE(error_of(static_manifest("2.0.2", {{"linux-x86_64", entry("a.run")},
                                                 {"windows-x86_64", {{"url", "https://h/p"}}}}))
                  .find("platforms.windows-x86_64"),
              std::string::npos);
}

TEST(PlatformChoice, uses_the_first_key_found_and_ignores_top_level_package_in_static_form) {
    // Both keys match this Windows installation, and the more specific one must win. The top-level
    // package is valid too, so seeing "TOP" as the signature would mean the static form had been
    // bypassed.
    Json value = static_manifest("2.0.2", {{"windows-x86_64", entry("generic.exe")},
                                           {"windows-x86_64-nsis", entry("setup.exe")}});
    value["url"] = "https://h/top-level";
    value["signature"] = "TOP";
    auto update = decide(value, kWindowsNsis);
    ASSERT_TRUE(update.ok()) << update.error().message;
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->signature, "SIG-setup.exe");

    // With the specific key gone, the general key for the same system and architecture is used.
    auto fallback =
        decide(static_manifest("2.0.2", {{"windows-x86_64", entry("generic.exe")}}), kWindowsNsis);
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ((*fallback)->signature, "SIG-generic.exe");

    auto linux_update = decide(static_manifest("2.0.2", {{"linux-x86_64", entry("a.run")},
                                                         {"windows-x86_64", entry("b.exe")}}),
                               kLinux);
    ASSERT_TRUE(linux_update.ok());
    EXPECT_EQ((*linux_update)->download_url, "https://127.0.0.1:8443/updates/a.run");
}

TEST(PlatformChoice, names_the_tried_keys_when_none_is_present) {
    const Json other = static_manifest("2.0.2", {{"linux-aarch64", entry("a.run")}});
    auto windows = decide(other, kWindowsNsis);
    ASSERT_FALSE(windows.ok());
    // The message lists the keys in the order they were tried, so this also fixes the specific key
    // before the general one.
    EXPECT_EQ(windows.error().message,
              "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
              "found in the response `platforms` object");
    auto linux_check = decide(other, kLinux);
    ASSERT_FALSE(linux_check.ok());
    EXPECT_EQ(linux_check.error().message,
              "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
              "`platforms` object");
    // An empty `platforms` object still counts as the static form, so the lookup fails instead of
    // turning to a top-level package.
    EXPECT_FALSE(decide(static_manifest("2.0.2", Json::object()), kLinux).ok());
}

TEST(UpdateDecision, is_newer_only_unless_downgrades_are_allowed) {
    struct Case {
        const char* announced;
        bool update;
        bool update_with_downgrades;
    };
    // Each version is compared with 2.0.1. The equal version is not an update even when downgrades
    // are allowed. "2.0.1-rc.1" ranks below the release, so it counts only as a downgrade, while
    // "3.0.0-alpha" is newer in spite of its pre-release tag. "2.0.1+1" counts as newer, so build
    // metadata takes part in this comparison, unlike in plain SemVer precedence.
    const Case cases[] = {
        {"2.0.2", true, true},   {"2.0.1", false, false},     {"2.0.0", false, true},
        {"2.0.1+1", true, true}, {"2.0.1-rc.1", false, true}, {"3.0.0-alpha", true, true},
        {"1.9.99", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_update(version(c.announced), version("2.0.1"), false), c.update)
            << c.announced;
        EXPECT_EQ(is_update(version(c.announced), version("2.0.1"), true), c.update_with_downgrades)
            << c.announced;
    }
}

TEST(UpdateDecision, fails_a_manifest_without_this_platform_even_when_not_newer) {
    // The version equals the current one, yet the missing Linux entry is still an error: the
    // platform lookup must not be skipped when there is nothing newer.
    const Json same = static_manifest("2.0.1", {{"windows-x86_64", entry("b.exe")}});
    EXPECT_FALSE(decide(same, kLinux).ok());
    auto present = decide(static_manifest("2.0.1", {{"linux-x86_64", entry("a.run")}}), kLinux);
    ASSERT_TRUE(present.ok());
    // With the entry present, the same version is a success that holds no update.
    EXPECT_FALSE(present->has_value());
}

TEST(UpdateDecision, fills_the_available_update) {
    const Json value = static_manifest("v2.0.2", {{"linux-x86_64", entry("a.run")}});
    auto update = decide(value, kLinux);
    ASSERT_TRUE(update.ok()) << update.error().message;
    ASSERT_TRUE(update->has_value());
    // The first dereference opens the result and the second the optional, so both checks above
    // must come first.
    const AvailableUpdate& found = **update;
    // The manifest announced "v2.0.2"; the update carries the version without the "v", while the
    // `manifest` member checked below keeps the JSON as it was received.
    EXPECT_EQ(found.version, "2.0.2");
    EXPECT_EQ(found.current_version, "2.0.1");
    EXPECT_EQ(found.download_url, "https://127.0.0.1:8443/updates/a.run");
    EXPECT_EQ(found.signature, "SIG-a.run");
    EXPECT_EQ(found.pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(found.notes, "Fixes");
    EXPECT_EQ(found.manifest, value);
    EXPECT_TRUE(found.request_headers.empty());
    EXPECT_TRUE(found.relaunch);
}

TEST(UpdateDecision, treats_a_downgrade_as_an_update_when_allowed) {
    // 2.0.0 is older than the running 2.0.1, so the final argument, which allows downgrades, is
    // what turns it into an update.
    auto update = decide(Json{{"version", "2.0.0"}, {"url", "https://h/p"}, {"signature", "S"}},
                         kLinux, true);
    ASSERT_TRUE(update.ok());
    ASSERT_TRUE(update->has_value());
    EXPECT_EQ((*update)->version, "2.0.0");
}

} // namespace
} // namespace velmora::update
