/*
 * Checks how a second start of the program meets a copy that already runs, using a fake channel in
 * place of the real one. The role given to a Fixture decides the path through run(): Secondary
 * sends its folder and arguments and stops, Primary receives such messages and passes them to the
 * callback, and Alone goes on without the channel. The callback and the setup hook write what they
 * saw back into the Fixture, where the tests read it.
 */
#include "app/single_instance.hpp"
#include "app/single_instance_payload.hpp"
#include "config/app_config.hpp"
#include "shell/app_core.hpp"

#include "../support/fake_backend.hpp"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

using Role = shell::InstanceChannel::Role;
using testing::FakeBackend;

struct HandOverSeen {
    std::vector<std::string> args;
    std::string working_folder;
};

struct Fixture {
    FakeBackend* backend;
    std::shared_ptr<shell::AppCore> core;
    std::vector<HandOverSeen> seen;
    bool setup_ran = false;

    explicit Fixture(Role role) {
        auto owned = std::make_unique<FakeBackend>();
        // Keep the raw pointer before ownership moves into the core; it stays usable only while
        // the core keeps the backend alive.
        backend = owned.get();
        backend->channel.role = role;
        config::DeploymentSettings settings;
        settings.site_origin = "https://learn.dunel.example";
        settings.site_origin_www = "https://www.learn.dunel.example";
        settings.hosting_origin = "https://host.dunel.example";
        core = std::make_shared<shell::AppCore>(
            config::make_app_configuration(settings, "2.0.1").value(),
            std::vector<std::string>{"/usr/bin/velmora", "--x"}, std::move(owned));
        // This callback and the setup hook capture the Fixture's address, so a Fixture must not be
        // copied or moved once built.
        core->add_service(std::make_unique<SingleInstanceService>(
            [this](shell::AppHandle&, const std::vector<std::string>& args,
                   const std::string& folder) {
                seen.push_back({args, folder});
            }));
        core->set_setup([this](shell::AppHandle&) {
            setup_ran = true;
            return success();
        });
    }
    // The running copy's service holds the application until the exit hooks run.
    ~Fixture() { shell::AppHandle(core).exit(0); }
};

TEST(SingleInstance, a_later_copy_hands_over_its_folder_and_arguments_and_ends_before_setup) {
    // Being unreachable changes nothing the later copy does: in both rounds one message is handed
    // over and run() returns 0.
    for (bool reachable : {true, false}) {
        Fixture f(Role::Secondary);
        f.backend->channel.reachable = reachable;
        EXPECT_EQ(f.core->run(), 0) << reachable;
        EXPECT_FALSE(f.setup_ran) << reachable;
        ASSERT_EQ(f.backend->channel.handed_over.size(), 1u);
        const HandOver sent = decode_hand_over(f.backend->channel.handed_over.front());
        EXPECT_EQ(sent.args, (std::vector<std::string>{"/usr/bin/velmora", "--x"}));
        EXPECT_EQ(sent.working_folder, current_working_folder().value_or(""));
        // A copy that hands over never held the identifier, so it has nothing to free.
        EXPECT_EQ(f.backend->channel.releases, 0);
    }
}

TEST(SingleInstance, the_running_copy_passes_each_hand_over_to_its_callback) {
    Fixture f(Role::Primary);
    f.backend->quit_status = 0;
    f.core->set_setup([&f](shell::AppHandle&) {
        // Calling the receiver from setup relies on the service having claimed the channel before
        // setup runs.
        f.backend->channel.receiver(encode_hand_over("/home/ada", {"/usr/bin/velmora", "a|b"}));
        return success();
    });
    EXPECT_EQ(f.core->run(), 0);
    ASSERT_EQ(f.seen.size(), 1u);
    EXPECT_EQ(f.seen[0].working_folder, "/home/ada");
    // The payload does not escape its separator: a "|" inside an argument splits it.
    EXPECT_EQ(f.seen[0].args, (std::vector<std::string>{"/usr/bin/velmora", "a", "b"}));
    EXPECT_TRUE(f.backend->channel.handed_over.empty());
}

TEST(SingleInstance, the_running_copy_frees_the_identifier_once_at_exit) {
    Fixture f(Role::Primary);
    EXPECT_EQ(f.core->run(), 0);
    shell::AppHandle(f.core).exit(0);
    // Repeating the exit must not free the identifier again, so the count stays at 1.
    shell::AppHandle(f.core).exit(0);
    EXPECT_EQ(f.backend->channel.releases, 1);
    EXPECT_FALSE(f.backend->channel.receiver);
}

TEST(SingleInstance, without_a_channel_to_claim_the_copy_runs_as_an_ordinary_one) {
    Fixture f(Role::Alone);
    EXPECT_EQ(f.core->run(), 0);
    EXPECT_TRUE(f.setup_ran);
    EXPECT_TRUE(f.backend->channel.handed_over.empty());
    // Exit before counting: freeing happens at exit, so a count of 0 read earlier would prove
    // nothing.
    shell::AppHandle(f.core).exit(0);
    EXPECT_EQ(f.backend->channel.releases, 0);
}

TEST(SingleInstance, bringing_the_main_window_forward_unminimizes_and_focuses_it) {
    Fixture f(Role::Primary);
    shell::WindowConfig main;
    main.label = config::kMainWindowLabel;
    ASSERT_TRUE(f.core->create_window(main).ok());
    auto& window = *f.backend->built[config::kMainWindowLabel];
    window.minimized = true;
    // Drop the requests recorded so far, because the check below compares the whole list.
    window.clear_calls();
    shell::AppHandle app(f.core);
    bring_main_window_forward(app, {}, "");
    EXPECT_EQ(window.requests(), (std::vector<std::string>{"unminimize", "set_focus"}));
    EXPECT_FALSE(window.minimized);
}

} // namespace
} // namespace velmora::app
