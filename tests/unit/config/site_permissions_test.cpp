/*
 * Checks which sites may hold permissions, how permissions are named and put to the user, and how
 * the choices are kept on disk. The access policy built from the test deployment becomes an origin
 * filter, and both the file parser and the store use that filter. The store tests work in a
 * temporary folder and often make a new store for a step, so what they see must have come through
 * the file. A missing, damaged, oversized or unreadable file counts as no choices at all.
 */
#include "config/app_config.hpp"
#include "config/site_permissions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velmora::config {
namespace {

constexpr const char* kSite = "https://learn.dunel.example";
constexpr const char* kOther = "https://elsewhere.example";

// The three origins the policy should admit; the hosting origin has a port, so that ports are
// covered as well.
DeploymentSettings deployment() {
    DeploymentSettings settings;
    settings.site_origin = kSite;
    settings.site_origin_www = "https://www.learn.dunel.example";
    settings.hosting_origin = "https://host.dunel.example:8444";
    return settings;
}

// Resolved on the first call and kept until the program ends, so filters can use the reference at
// any time.
const AccessPolicy& policy() {
    static const AccessPolicy resolved = [] {
        // The local origin goes into the policy too, yet the table below expects it to be refused
        // as a holder of permissions.
        auto made = AccessPolicy::resolve(deployment(), local_origin());
        EXPECT_TRUE(made.ok());
        return std::move(made).value();
    }();
    return resolved;
}

// Captures nothing and asks the shared policy on each call, so a store can keep the filter longer
// than the test's own variables live.
OriginFilter app_origins() {
    return [](const std::string& origin) { return policy_admits_origin(policy(), origin); };
}

struct OriginCase {
    // Ends up in the test's name, so letters, digits and underscores only, and no duplicates.
    const char* name;
    const char* origin;
    bool admitted;
};

class PolicyOrigins : public testing::TestWithParam<OriginCase> {};

TEST_P(PolicyOrigins, admits_only_the_app_sites_written_as_origins) {
    // The text must be exactly an origin: a path, a trailing slash or an upper-case host is
    // refused even when it points to an admitted site. "null" is what browsers send for an opaque
    // origin.
    EXPECT_EQ(policy_admits_origin(policy(), GetParam().origin), GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyOrigins,
    testing::Values(OriginCase{"site", kSite, true},
                    OriginCase{"www_site", "https://www.learn.dunel.example", true},
                    OriginCase{"hosting_with_port", "https://host.dunel.example:8444", true},
                    OriginCase{"other_site", kOther, false},
                    OriginCase{"subdomain", "https://evil.learn.dunel.example", false},
                    OriginCase{"plain_http", "http://learn.dunel.example", false},
                    OriginCase{"local_content", "velmora://offline.localhost", false},
                    OriginCase{"opaque", "null", false}, OriginCase{"empty", "", false},
                    OriginCase{"with_path", "https://learn.dunel.example/auth", false},
                    OriginCase{"trailing_slash", "https://learn.dunel.example/", false},
                    OriginCase{"upper_case_host", "https://LEARN.dunel.example", false}),
    [](const testing::TestParamInfo<OriginCase>& param) { return std::string(param.param.name); });

TEST(PermissionKinds, names_go_both_ways_and_unknown_names_give_nothing) {
    for (auto kind : all_permission_kinds())
        EXPECT_EQ(permission_kind_from_name(permission_kind_name(kind)), kind);
    EXPECT_EQ(permission_kind_name(PermissionKind::ScreenSharing), "screen-sharing");
    // Names are matched with their case, so "Camera" is as unknown as "midi".
    EXPECT_FALSE(permission_kind_from_name("Camera"));
    EXPECT_FALSE(permission_kind_from_name("midi"));
    EXPECT_FALSE(permission_kind_from_name(""));
}

TEST(PermissionKinds, the_question_names_the_site_and_what_it_wants) {
    using K = PermissionKind;
    // Camera and microphone give the same sentence in either order, and an empty list still gives
    // a complete question.
    const struct {
        std::vector<K> kinds;
        const char* question;
    } cases[] = {
        {{K::Notifications}, "https://learn.dunel.example wants to show notifications."},
        {{K::Camera}, "https://learn.dunel.example wants to use your camera."},
        {{K::Microphone}, "https://learn.dunel.example wants to use your microphone."},
        {{K::Camera, K::Microphone},
         "https://learn.dunel.example wants to use your camera and microphone."},
        {{K::Microphone, K::Camera},
         "https://learn.dunel.example wants to use your camera and microphone."},
        {{K::ScreenSharing}, "https://learn.dunel.example wants to share your screen."},
        {{K::Geolocation}, "https://learn.dunel.example wants to know your location."},
        {{K::Clipboard},
         "https://learn.dunel.example wants to see what you copied to the clipboard."},
        {{K::ProtectedMedia}, "https://learn.dunel.example wants to play protected media."},
        {{}, "https://learn.dunel.example wants a permission."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(permission_question(kSite, c.kinds), c.question);
}

TEST(PermissionFile, round_trips_choices_in_sorted_order) {
    PermissionChoices choices;
    // Notifications goes in before camera, but the text below lists camera first: the output
    // follows the sorted names and not the order of insertion.
    choices[kSite][PermissionKind::Notifications] = PermissionChoice::Allow;
    choices[kSite][PermissionKind::Camera] = PermissionChoice::Block;
    choices["https://www.learn.dunel.example"][PermissionKind::Geolocation] =
        PermissionChoice::Allow;
    const std::string text = serialize_permission_file(choices);
    EXPECT_EQ(text, "{\n"
                    "  \"https://learn.dunel.example\": {\n"
                    "    \"camera\": \"block\",\n"
                    "    \"notifications\": \"allow\"\n"
                    "  },\n"
                    "  \"https://www.learn.dunel.example\": {\n"
                    "    \"geolocation\": \"allow\"\n"
                    "  }\n"
                    "}");
    auto parsed = parse_permission_file(text, app_origins());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, choices);
    // Without choices the text is still a valid object, not an empty string.
    EXPECT_EQ(serialize_permission_file({}), "{}");
}

TEST(PermissionFile, damaged_text_fails_as_a_whole) {
    // Some of these are valid JSON, such as "[]" and "null"; they fail because the top level has
    // to be an object.
    for (const char* text : {"", "{", "[]", "\"allow\"", "null", "{\"a\": 1,}", "\xff\xfe{}"})
        EXPECT_FALSE(parse_permission_file(text, app_origins()).ok()) << text;
}

TEST(PermissionFile, passes_over_unknown_kinds_odd_values_and_foreign_origins) {
    // Only camera and notifications survive. "midi" is no known kind, true is not a text, and
    // "Allow" has the wrong case. The origin with a trailing slash is passed over, so its "block"
    // does not replace the "allow" above it. The last entry holds a list instead of an object and
    // leaves no empty entry behind.
    auto parsed = parse_permission_file(R"({
        "https://learn.dunel.example": {"camera": "allow", "midi": "allow", "microphone": true,
                                        "geolocation": "Allow", "notifications": "block"},
        "https://elsewhere.example": {"camera": "allow"},
        "velmora://offline.localhost": {"notifications": "allow"},
        "https://learn.dunel.example/": {"camera": "block"},
        "https://host.dunel.example:8444": ["camera"]
    })",
                                        app_origins());
    ASSERT_TRUE(parsed.ok());
    PermissionChoices expected;
    expected[kSite][PermissionKind::Camera] = PermissionChoice::Allow;
    expected[kSite][PermissionKind::Notifications] = PermissionChoice::Block;
    EXPECT_EQ(*parsed, expected);
}

class PermissionStoreTest : public testing::Test {
  protected:
    // The random number keeps tests that run at the same time out of each other's folders. The
    // folder is not created here, so that a store can be tested on a path that does not exist yet.
    void SetUp() override {
        std::random_device random;
        m_root = std::filesystem::temp_directory_path() /
                 ("velmora-permissions-" + std::to_string(random()));
        m_folder = m_root / "data" / "com.dunel.velmora";
    }
    void TearDown() override {
        std::error_code ignored;
        // The form with an error code does not throw, so a failed clean-up cannot fail the test.
        std::filesystem::remove_all(m_root, ignored);
    }
    void write(const std::string& text) {
        std::filesystem::create_directories(m_folder);
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the test goes on.
        std::ofstream(m_folder / kPermissionFileName, std::ios::binary) << text;
    }
    // A missing file reads as an empty string.
    std::string read() {
        std::ifstream in(m_folder / kPermissionFileName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A new store on the same folder for each call, which stands for a later start of the program.
    PermissionStore store() { return PermissionStore(m_folder, app_origins()); }

    std::filesystem::path m_root;
    std::filesystem::path m_folder;
};

TEST_F(PermissionStoreTest, remembers_a_choice_across_stores_and_creates_the_folder) {
    // Nothing is on disk yet: a missing file means no choice and not an error.
    EXPECT_EQ(store().choice(kSite, PermissionKind::Camera), std::nullopt);
    ASSERT_TRUE(store().remember(kSite, PermissionKind::Camera, PermissionChoice::Allow).ok());
    // A different store writes the second choice, so it has to keep what the first one wrote; the
    // checks on both kinds below depend on that.
    ASSERT_TRUE(
        store().remember(kSite, PermissionKind::Notifications, PermissionChoice::Block).ok());
    auto later = store();
    EXPECT_EQ(later.choice(kSite, PermissionKind::Camera), PermissionChoice::Allow);
    EXPECT_EQ(later.choice(kSite, PermissionKind::Notifications), PermissionChoice::Block);
    EXPECT_EQ(later.choice(kSite, PermissionKind::Microphone), std::nullopt);
    // No temporary file is left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(m_folder))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST_F(PermissionStoreTest, a_new_choice_replaces_the_old_one_for_the_same_kind) {
    auto permissions = store();
    ASSERT_TRUE(permissions.remember(kSite, PermissionKind::Camera, PermissionChoice::Block).ok());
    ASSERT_TRUE(permissions.remember(kSite, PermissionKind::Camera, PermissionChoice::Allow).ok());
    EXPECT_EQ(permissions.choice(kSite, PermissionKind::Camera), PermissionChoice::Allow);
    // The second choice replaced the entry for the camera instead of adding another.
    EXPECT_EQ(permissions.load().at(kSite).size(), 1u);
}

TEST_F(PermissionStoreTest, never_remembers_or_answers_for_an_origin_outside_the_policy) {
    auto permissions = store();
    EXPECT_FALSE(
        permissions.remember(kOther, PermissionKind::Camera, PermissionChoice::Allow).ok());
    // A refused origin must not even create the file.
    EXPECT_FALSE(std::filesystem::exists(permissions.path()));
    // Planted by hand: still not an answer.
    write(R"({"https://elsewhere.example": {"camera": "allow"}})");
    EXPECT_EQ(permissions.choice(kOther, PermissionKind::Camera), std::nullopt);
    EXPECT_TRUE(permissions.load().empty());
}

TEST_F(PermissionStoreTest, a_damaged_file_remembers_nothing_and_is_replaced_by_the_next_choice) {
    // The closing braces are missing. The camera choice can still be made out, but it must not be
    // used.
    write("{\"https://learn.dunel.example\": {\"camera\": \"allow\"");
    auto permissions = store();
    EXPECT_EQ(permissions.choice(kSite, PermissionKind::Camera), std::nullopt);
    ASSERT_TRUE(
        permissions.remember(kSite, PermissionKind::Geolocation, PermissionChoice::Allow).ok());
    // Only the new choice is there: nothing is rescued from the damaged text.
    EXPECT_EQ(read(), "{\n  \"https://learn.dunel.example\": {\n    \"geolocation\": "
                      "\"allow\"\n  }\n}");
}

TEST_F(PermissionStoreTest, a_folder_at_the_file_path_remembers_nothing) {
    // A folder under the file's name can be neither read nor replaced as a file, so loading gives
    // nothing and remembering reports an error.
    std::filesystem::create_directories(m_folder / kPermissionFileName);
    auto permissions = store();
    EXPECT_TRUE(permissions.load().empty());
    EXPECT_FALSE(permissions.remember(kSite, PermissionKind::Camera, PermissionChoice::Allow).ok());
}

TEST_F(PermissionStoreTest, a_file_over_the_size_limit_remembers_nothing) {
    // Valid JSON with an admitted choice, padded by as many bytes as the limit allows for the
    // whole file. Without the padding the choice would count, so the size alone decides the
    // result.
    std::string text = R"({"https://learn.dunel.example": {"camera": "allow"}, "pad": ")";
    text += std::string(kMaxPermissionFileSize, 'x') + "\"}";
    write(text);
    EXPECT_EQ(store().choice(kSite, PermissionKind::Camera), std::nullopt);
}

TEST_F(PermissionStoreTest, forgetting_removes_every_choice_and_succeeds_without_a_file) {
    auto permissions = store();
    // Nothing has been written yet; having nothing to forget counts as success.
    EXPECT_TRUE(permissions.forget_all().ok());
    ASSERT_TRUE(permissions.remember(kSite, PermissionKind::Camera, PermissionChoice::Block).ok());
    EXPECT_TRUE(permissions.forget_all().ok());
    EXPECT_FALSE(std::filesystem::exists(permissions.path()));
    EXPECT_EQ(store().choice(kSite, PermissionKind::Camera), std::nullopt);
}

TEST_F(PermissionStoreTest, a_store_sees_choices_forgotten_by_another_copy) {
    auto running = store();
    ASSERT_TRUE(running.remember(kSite, PermissionKind::Camera, PermissionChoice::Block).ok());
    ASSERT_TRUE(store().forget_all().ok());
    // The running store wrote this choice itself, so it has to look at the file again instead of
    // answering from memory.
    EXPECT_EQ(running.choice(kSite, PermissionKind::Camera), std::nullopt);
}

} // namespace
} // namespace velmora::config
