/*
 * Checks when the placement service writes its file. The fixture starts an AppCore over a fake
 * backend with the service added and one window created during setup; the tests then send move
 * events to the core and fire the timers themselves. Changes gather behind one pending timer, and
 * persist_state writes without waiting for it.
 */
#include "placement/placement_service.hpp"

#include "config/app_config.hpp"
#include "shell/app_core.hpp"

#include "fake_backend.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::placement {
namespace {

using velmora::testing::FakeBackend;
using velmora::testing::TempFolder;

// The service inside a running shell whose main loop and timers the test drives by hand.
struct ServiceFixture {
    // Declared first, so the folder outlives the core whose service writes into it.
    TempFolder folder;
    // Owned by core after the move below, so it is valid as long as core is.
    FakeBackend* backend = nullptr;
    std::shared_ptr<shell::AppCore> core;

    ServiceFixture() {
        auto owned = std::make_unique<FakeBackend>();
        backend = owned.get();
        config::DeploymentSettings settings;
        settings.site_origin = "https://learn.dunel.example";
        settings.site_origin_www = "https://www.learn.dunel.example";
        settings.hosting_origin = "https://host.dunel.example";
        core = std::make_shared<shell::AppCore>(
            config::make_app_configuration(settings, "2.0.1").value(),
            std::vector<std::string>{"velmora"}, std::move(owned));
        auto path = folder.path();
        core->add_service(std::make_unique<PlacementService>(
            [path]() -> Result<std::filesystem::path> { return path; }));
        core->set_setup([](shell::AppHandle& app) -> Result<void> {
            shell::WindowConfig config;
            config.label = "main";
            auto window = app.create_window(config);
            if (!window)
                return window.take_error();
            return success();
        });
        core->run();
    }

    bool file_written() const {
        return std::filesystem::exists(folder.path() / kPlacementFileName);
    }
    // operator[] yields a default placement when "main" is missing, so the caller's comparison
    // fails instead of a lookup throwing.
    WindowPlacement saved_main() const {
        auto cache = read_placement_file(folder.path());
        EXPECT_TRUE(cache.ok());
        return cache.ok() ? cache.value()["main"] : WindowPlacement{};
    }
    void move_main(int32_t x, int32_t y) {
        // Window and event must agree, because a save reads open windows again.
        backend->built["main"]->outer = {x, y};
        backend->attached->handle_window_event("main", {shell::WindowEventKind::Moved, {}, {x, y}});
    }
};

TEST(PlacementService, writes_once_a_second_after_the_last_change_not_per_step_of_a_drag) {
    ServiceFixture f;
    for (int32_t step = 0; step < 50; ++step)
        f.move_main(200 + step, 100 + step);

    ASSERT_FALSE(f.file_written());
    // Fifty moves share one timer.
    ASSERT_EQ(f.backend->timers.size(), 1u);
    EXPECT_EQ(f.backend->timers.begin()->second.delay, PlacementService::kSaveDelay);

    f.backend->fire_timers();
    ASSERT_TRUE(f.file_written());
    // The last step is 49, so 200 + 49 and 100 + 49 are what reaches the file.
    EXPECT_EQ(f.saved_main().x, 249);
    EXPECT_EQ(f.saved_main().y, 149);
    EXPECT_TRUE(f.backend->timers.empty());
}

TEST(PlacementService, writes_at_once_before_the_process_is_handed_over) {
    ServiceFixture f;
    f.move_main(640, 360);

    shell::AppHandle(f.core).persist_state();

    ASSERT_TRUE(f.file_written());
    EXPECT_EQ(f.saved_main().x, 640);
    // The pending write has nothing left to do and is dropped.
    EXPECT_TRUE(f.backend->timers.empty());
}

} // namespace
} // namespace velmora::placement
