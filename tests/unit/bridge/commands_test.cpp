/*
 * Drives the page commands from the call a page makes to the outcome it gets back. Harness.call
 * passes the command name and JSON arguments to the handle that the core attached to the fake
 * backend, and a shared Settled records whether the call resolved or was rejected. The effects are
 * then read from the fake side: the configurations of built windows, the requests a window
 * received and the quit status. Other tests call the argument decoder, the id check and the window
 * event handler directly.
 */
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"

#include "../support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace velmora::bridge {
namespace {

using testing::FakeBackend;
using testing::Settled;

constexpr const char* kSite = "https://learn.dunel.example";
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// An application on a fake backend, with the main window open and the command handler set.
struct Harness {
    // Not owned: the core holds the backend, and this pointer is how tests steer it and read its
    // records.
    FakeBackend* backend;
    std::shared_ptr<shell::AppCore> core;
    // Atomic because the flow runs on the runtime while the test thread reads the count.
    std::atomic<int> install_flows = 0;

    Harness() {
        config::DeploymentSettings settings;
        settings.site_origin = kSite;
        settings.site_origin_www = "https://www.learn.dunel.example";
        settings.hosting_origin = "https://host.dunel.example";
        auto owned = std::make_unique<FakeBackend>();
        backend = owned.get();
        core = std::make_shared<shell::AppCore>(
            config::make_app_configuration(settings, "2.0.1").value(),
            std::vector<std::string>{"velmora"}, std::move(owned));
        core->set_command_handler(
            make_command_handler([this](shell::AppHandle) { ++install_flows; }));
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(core->create_window(main).ok());
    }

    // Returns the record without waiting for it to settle: most tests can check it at once, while
    // install_update is polled for. Each call is sent with kSite as the page's origin.
    std::shared_ptr<Settled> call(const std::string& label, const std::string& command,
                                  nlohmann::json args = nlohmann::json::object()) {
        auto settled = std::make_shared<Settled>();
        backend->attached->handle_page_call(label, shell::PageMessage{command, kSite, args.dump()},
                                            testing::record(settled));
        return settled;
    }
    // at() throws for a label no window was built under, so a mistyped label ends the test instead
    // of creating an empty entry.
    testing::FakeWindow& window(const std::string& label) { return *backend->built.at(label); }
};

// Returns a string, so it can only use EXPECT checks: ASSERT needs a void function. A call that
// resolved yields an empty text, which fails the callers' comparisons too.
std::string rejection(const std::shared_ptr<Settled>& settled) {
    EXPECT_TRUE(settled->done);
    EXPECT_FALSE(settled->outcome.ok());
    return settled->outcome.ok() ? "" : settled->outcome.error().message;
}

// The ASSERT checks leave only this helper when they fail, not the test that called it; they keep
// value() from being read on a rejected call.
void expect_resolved_null(const std::shared_ptr<Settled>& settled) {
    ASSERT_TRUE(settled->done);
    ASSERT_TRUE(settled->outcome.ok()) << settled->outcome.error().message;
    EXPECT_TRUE(settled->outcome.value().is_null());
}

TEST(DecodeArgs, rejection_texts_name_key_command_and_problem) {
    struct Case {
        nlohmann::json args;
        const char* text;
    };
    const std::string prefix = "invalid args `id` for command `launch_experience`: ";
    // A brace list of name and value pairs becomes a JSON object here, so the row with 42 decodes
    // an `id` of 42 and must give the prefix followed by the integer text. An absent key takes the
    // other wording, which names the command a second time.
    const Case cases[] = {
        {nlohmann::json::object(), "command launch_experience missing required key id"},
        {{{"other", "x"}}, "command launch_experience missing required key id"},
        {{{"id", 42}}, "invalid type: integer `42`, expected a string"},
        {{{"id", -1}}, "invalid type: integer `-1`, expected a string"},
        {{{"id", 1.5}}, "invalid type: floating point `1.5`, expected a string"},
        {{{"id", nullptr}}, "invalid type: null, expected a string"},
        {{{"id", true}}, "invalid type: boolean `true`, expected a string"},
        {{{"id", nlohmann::json::object()}}, "invalid type: map, expected a string"},
        {{{"id", nlohmann::json::array()}}, "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_string_arg(c.args, "launch_experience", "id");
        ASSERT_FALSE(decoded.ok()) << c.args.dump();
        EXPECT_EQ(decoded.error().message, prefix + c.text) << c.args.dump();
    }
}

TEST(DecodeArgs, ignores_keys_the_command_does_not_take) {
    auto decoded = decode_string_arg({{"id", "abc"}, {"extra", 1}}, "launch_experience", "id");
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, "abc");
}

TEST(ExperienceId, accepts_exactly_36_hex_digits_or_hyphens) {
    // Length and alphabet are the whole rule; hyphen positions are not checked. So 36 hyphens
    // pass, as do 32 hex digits followed by four zeros, while 35 or 37 letters fail. The row that
    // ends in two bytes above ASCII is 34 + 2 = 36 bytes long, so it would get through a check on
    // byte length alone.
    const std::pair<std::string, bool> cases[] = {
        {kUuid, true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {std::string(36, '-'), true},
        {std::string(36, 'a'), true},
        {"0f8fad5bd9cb469fa16570867728950e0000", true},
        {"", false},
        {std::string(35, 'a'), false},
        {std::string(37, 'a'), false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"zf8fad5b-d9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950 ", false},
        {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false}, // 36 bytes, not ASCII
        {"0f8fad5b/d9cb-469f-a165-70867728950e", false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(is_valid_experience_id(id), valid) << id;
}

TEST(Dispatch, window_controls_act_on_the_calling_window) {
    Harness app;
    ASSERT_TRUE(app.call("main", "launch_experience", {{"id", kUuid}})->outcome.ok());
    const std::string experience = std::string("experience-") + kUuid;

    // The window to act on comes from the calling label, not from an argument: the command carries
    // none, and the main window must stay as it was.
    expect_resolved_null(app.call(experience, "window_minimize"));
    EXPECT_TRUE(app.window(experience).minimized);
    EXPECT_FALSE(app.window("main").minimized);

    expect_resolved_null(app.call(experience, "window_toggle_maximize"));
    EXPECT_TRUE(app.window(experience).maximized);
    EXPECT_FALSE(app.window("main").maximized);
}

TEST(Dispatch, toggle_maximize_alternates_and_treats_a_failed_query_as_not_maximized) {
    Harness app;
    auto& main = app.window("main");
    expect_resolved_null(app.call("main", "window_toggle_maximize"));
    EXPECT_TRUE(main.maximized);
    expect_resolved_null(app.call("main", "window_toggle_maximize"));
    EXPECT_FALSE(main.maximized);

    // Set the state by hand, then make its query fail. The window is maximized, yet the toggle
    // must ask for maximize again, since an unknown state counts as not maximized.
    main.maximized = true;
    main.failing.insert("is_maximized");
    expect_resolved_null(app.call("main", "window_toggle_maximize"));
    EXPECT_EQ(main.requests().back(), "maximize");
}

TEST(Dispatch, a_failed_window_request_rejects_with_its_text) {
    Harness app;
    app.window("main").failing.insert("minimize");
    EXPECT_FALSE(rejection(app.call("main", "window_minimize")).empty());
}

TEST(Dispatch, window_close_from_any_window_exits_the_program_with_status_zero) {
    Harness app;
    ASSERT_TRUE(app.call("main", "launch_experience", {{"id", kUuid}})->outcome.ok());
    // The caller is an experience window, so its close command ends the whole program, not just
    // that window.
    expect_resolved_null(app.call(std::string("experience-") + kUuid, "window_close"));
    EXPECT_EQ(app.backend->quit_status, 0);
}

TEST(Dispatch, launch_experience_rejections_change_nothing) {
    Harness app;
    // Decoding comes before the id check: a string that is no id gets the short text, while null
    // or a missing key is turned away with the decoder's text.
    EXPECT_EQ(rejection(app.call("main", "launch_experience", {{"id", "nope"}})),
              "Invalid experience");
    EXPECT_EQ(
        rejection(app.call("main", "launch_experience", {{"id", nullptr}})),
        "invalid args `id` for command `launch_experience`: invalid type: null, expected a string");
    EXPECT_EQ(rejection(app.call("main", "launch_experience")),
              "invalid args `id` for command `launch_experience`: command launch_experience "
              "missing required key id");
    EXPECT_EQ(app.core->window_count(), 1u);
}

TEST(Experience, opens_one_framed_window_per_id_on_the_play_page) {
    Harness app;
    expect_resolved_null(app.call("main", "launch_experience", {{"id", kUuid}, {"ignored", 1}}));
    ASSERT_EQ(app.backend->configs.size(), 2u);
    const auto& config = app.backend->configs.back();
    EXPECT_EQ(config.label, std::string("experience-") + kUuid);
    EXPECT_EQ(config.url, std::string(kSite) + "/play/" + kUuid);
    EXPECT_EQ(config.title, "velmora experience");
    EXPECT_EQ(config.inner_size.width, 1280);
    EXPECT_EQ(config.inner_size.height, 900);
    EXPECT_TRUE(config.decorations);
    EXPECT_FALSE(config.min_inner_size.has_value());
    EXPECT_TRUE(config.initialization_scripts.empty());
}

TEST(Experience, a_second_launch_restores_and_focuses_the_open_window) {
    Harness app;
    const std::string label = std::string("experience-") + kUuid;
    ASSERT_TRUE(app.call("main", "launch_experience", {{"id", kUuid}})->outcome.ok());
    auto& window = app.window(label);
    window.minimized = true;
    window.clear_calls();
    expect_resolved_null(app.call("main", "launch_experience", {{"id", kUuid}}));
    EXPECT_EQ(app.backend->configs.size(), 2u);
    EXPECT_EQ(window.requests(), (std::vector<std::string>{"unminimize", "set_focus"}));
}

TEST(Experience, focus_failure_rejects_but_unminimize_failure_does_not) {
    Harness app;
    const std::string label = std::string("experience-") + kUuid;
    ASSERT_TRUE(app.call("main", "launch_experience", {{"id", kUuid}})->outcome.ok());
    app.window(label).failing.insert("unminimize");
    expect_resolved_null(app.call("main", "launch_experience", {{"id", kUuid}}));
    // The unminimize failure is still set, so the next call meets both; the focus failure is the
    // one that rejects it.
    app.window(label).failing.insert("set_focus");
    EXPECT_FALSE(rejection(app.call("main", "launch_experience", {{"id", kUuid}})).empty());
}

TEST(Experience, ids_differing_in_case_get_their_own_windows) {
    Harness app;
    // The id's case is kept in the label, so both spellings count as different ids and the core
    // ends with main plus two windows.
    std::string upper = kUuid;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(app.call("main", "launch_experience", {{"id", kUuid}})->outcome.ok());
    ASSERT_TRUE(app.call("main", "launch_experience", {{"id", upper}})->outcome.ok());
    EXPECT_EQ(app.core->window_count(), 3u);
}

// A web view that is starting runs a message loop, where the page's next call can arrive.
TEST(Experience, a_launch_while_the_same_window_starts_opens_nothing_more) {
    Harness app;
    const std::string label = std::string("experience-") + kUuid;
    std::shared_ptr<Settled> during;
    bool nested = false;
    app.backend->during_build = [&](const shell::WindowConfig& config) {
        // Lets only the first build of this label through. Without `nested`, a launch that wrongly
        // built again would re-enter this hook without end.
        if (config.label != label || std::exchange(nested, true))
            return;
        during = app.call("main", "launch_experience", {{"id", kUuid}});
        app.backend->drain();
    };
    auto first = app.call("main", "launch_experience", {{"id", kUuid}});
    app.backend->drain();
    expect_resolved_null(first);
    // Stays null unless the hook ran, so this proves that the two launches did overlap.
    ASSERT_TRUE(during);
    expect_resolved_null(during);
    EXPECT_EQ(app.backend->configs.size(), 2u);
    EXPECT_EQ(app.core->window_count(), 2u);
    EXPECT_EQ(app.core->get_window(label), app.backend->built.at(label));
    // Once it exists, the next launch brings that one window forward.
    app.window(label).clear_calls();
    expect_resolved_null(app.call("main", "launch_experience", {{"id", kUuid}}));
    EXPECT_EQ(app.backend->configs.size(), 2u);
    EXPECT_EQ(app.window(label).requests(), (std::vector<std::string>{"unminimize", "set_focus"}));
}

TEST(Experience, a_launch_after_a_failed_start_tries_again) {
    Harness app;
    app.backend->fail_builds = true;
    EXPECT_FALSE(rejection(app.call("main", "launch_experience", {{"id", kUuid}})).empty());
    app.backend->fail_builds = false;
    // The failed start must not leave the id marked as open or starting, or this launch would
    // resolve with no window and the count would stay at 1.
    expect_resolved_null(app.call("main", "launch_experience", {{"id", kUuid}}));
    EXPECT_EQ(app.core->window_count(), 2u);
}

TEST(Experience, a_build_failure_rejects_with_its_text_and_leaves_no_window) {
    Harness app;
    app.backend->fail_builds = true;
    EXPECT_EQ(rejection(app.call("main", "launch_experience", {{"id", kUuid}})),
              "the web view could not start");
    EXPECT_EQ(app.core->window_count(), 1u);
}

TEST(InstallUpdate, runs_the_flow_on_the_runtime_and_resolves_null) {
    Harness app;
    auto settled = app.call("main", "install_update");
    // Wait at most 200 times 10 ms, about 2 s. If the flow never settles, the check below fails
    // instead of the test hanging.
    for (int i = 0; i < 200 && !settled->done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    expect_resolved_null(settled);
    EXPECT_EQ(app.install_flows, 1);
}

TEST(MaximizedEvents, every_resize_of_the_main_window_reports_its_state) {
    Harness app;
    shell::AppHandle handle(app.core);
    auto& main = app.window("main");
    auto listened =
        app.call("main", "event_listen",
                 {{"event", "window:maximized"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
    ASSERT_TRUE(listened->outcome.ok()) << listened->outcome.error().message;
    // Forget the requests made so far, so that the exact lists below hold only what the events
    // cause.
    main.clear_calls();

    on_main_window_event(handle, main, {shell::WindowEventKind::Moved});
    EXPECT_TRUE(main.requests().empty());
    on_main_window_event(handle, main, {shell::WindowEventKind::Resized});
    main.maximized = true;
    on_main_window_event(handle, main, {shell::WindowEventKind::Resized});
    // The window is still maximized here, but a failed query is reported as false, the same
    // reading the toggle uses.
    main.failing.insert("is_maximized");
    on_main_window_event(handle, main, {shell::WindowEventKind::Resized});
    EXPECT_EQ(main.requests(), (std::vector<std::string>{"deliver_event(window:maximized,false)",
                                                         "deliver_event(window:maximized,true)",
                                                         "deliver_event(window:maximized,false)"}));
}

TEST(MaximizedEvents, a_change_of_state_without_a_resize_reports_it_too) {
    Harness app;
    shell::AppHandle handle(app.core);
    auto& main = app.window("main");
    auto listened =
        app.call("main", "event_listen",
                 {{"event", "window:maximized"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
    ASSERT_TRUE(listened->outcome.ok()) << listened->outcome.error().message;
    main.clear_calls();

    // A window that already filled its screen is maximized and restored: no size changes.
    main.maximized = true;
    // Each event reads the state anew: true on the first, false on the second, with no Resized
    // event between them.
    on_main_window_event(handle, main, {shell::WindowEventKind::StateChanged});
    main.maximized = false;
    on_main_window_event(handle, main, {shell::WindowEventKind::StateChanged});
    EXPECT_EQ(main.requests(), (std::vector<std::string>{"deliver_event(window:maximized,true)",
                                                         "deliver_event(window:maximized,false)"}));
}

} // namespace
} // namespace velmora::bridge
