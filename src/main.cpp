#include "app/launch.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "placement/placement_service.hpp"
#include "shell/gtk/make_backend.hpp"
#include "update/install_flow.hpp"
#include "update/updater_service.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace velmora;
    auto config = config::make_app_configuration(config::build_deployment_settings(),
                                                 config::build_version());
    if (!config) {
        std::fprintf(stderr, "error while running velmora: %s\n", config.error().message.c_str());
        return 1;
    }

    int status =
        app::AppBuilder(shell::gtk::make_backend)
            .service(std::make_unique<app::SingleInstanceService>(app::bring_main_window_forward))
            .service(std::make_unique<placement::PlacementService>())
            .service(std::make_unique<update::UpdaterService>())
            .commands(bridge::make_command_handler(update::install_available_update))
            .setup(app::setup_main_window)
            .run(std::move(*config), std::vector<std::string>(argv, argv + argc));

    // Background tasks (the update loop) run for the life of the process: end it here rather
    // than wait for them in static destructors.
    std::fflush(nullptr);
    _exit(status);
}
