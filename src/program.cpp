#include "program.hpp"

#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "placement/placement_service.hpp"
#include "update/install_flow.hpp"
#include "update/updater_service.hpp"

#include <cstdio>

namespace velmora {

int run_program(app::BackendFactory backend, std::vector<std::string> arguments) {
    auto config = config::make_app_configuration(config::build_deployment_settings(),
                                                 config::build_version());
    if (!config) {
        std::fprintf(stderr, "error while running velmora: %s\n", config.error().message.c_str());
        return 1;
    }

    return app::AppBuilder(std::move(backend))
        .service(std::make_unique<app::SingleInstanceService>(app::bring_main_window_forward))
        .service(std::make_unique<placement::PlacementService>())
        .service(std::make_unique<update::UpdaterService>())
        .commands(bridge::make_command_handler(update::install_available_update))
        .setup(app::setup_main_window)
        .run(std::move(*config), std::move(arguments));
}

} // namespace velmora
