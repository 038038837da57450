/*
 * Describes the main window, creates it, then attaches its event handler and spawns the update
 * loop.
 */
#include "app/setup.hpp"

#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "update/update_loop.hpp"

namespace velmora::app {

namespace {
constexpr const char* kStartPath = "/auth";
constexpr shell::LogicalSize kMainSize{1360, 860};
constexpr shell::LogicalSize kMainMinimumSize{960, 640};
} // namespace

Result<void> setup_main_window(shell::AppHandle& app) {
    shell::WindowConfig config;
    config.label = config::kMainWindowLabel;
    // The two are joined as they stand and the path brings its own slash, so the origin must not
    // end with one.
    config.url = app.config().deployment.site_origin + kStartPath;
    config.title = app.config().product_name;
    config.inner_size = kMainSize;
    config.min_inner_size = kMainMinimumSize;
    config.decorations = false;
    config.initialization_scripts.emplace_back(bridge::bridge_script);

    VELMORA_TRY(app.create_window(config));
    // The handler outlives this call, so it keeps its own copy of the app handle; `mutable` lets
    // it pass that copy on as a non-const reference.
    app.on_window_event(config::kMainWindowLabel,
                        [app](shell::Window& main, const shell::WindowEvent& event) mutable {
                            bridge::on_main_window_event(app, main, event);
                        });
    // The task lives as long as the process; its outcomes reach pages only as events.
    app.spawn([app] { update::run_update_loop(app); });
    return success();
}

} // namespace velmora::app
