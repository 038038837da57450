/*
 * Builds the configuration, assembles the application from it and runs it; a failure from either
 * step comes back in one outcome, which is reported once before its status becomes the result.
 */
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

namespace {

// The one place start-up failures are written, one line on standard error.
void report(const shell::StartupFailure& failure) {
    const char* prefix = failure.stage == shell::StartupFailure::Stage::setup
                             ? "Failed to setup app: "
                             : "error while running velmora: ";
    // The message is an argument, not the format, so a percent sign in it prints literally.
    std::fprintf(stderr, "%s%s\n", prefix, failure.error.message.c_str());
}

app::RunOutcome start(app::BackendFactory backend, std::vector<std::string> arguments) {
    auto config = config::make_app_configuration(config::build_deployment_settings(),
                                                 config::build_version());
    // No application exists yet, so this failure carries status 1 and the build stage, which
    // report() prefixes with "error while running velmora: ".
    if (!config)
        return {1, shell::StartupFailure{shell::StartupFailure::Stage::build, config.take_error()}};

    // PlacementService gets no folder resolver here, so its initialize() derives the per-user
    // folder from the application's identifier.
    return app::AppBuilder(std::move(backend))
        .service(std::make_unique<app::SingleInstanceService>(app::bring_main_window_forward))
        .service(std::make_unique<placement::PlacementService>())
        .service(std::make_unique<update::UpdaterService>())
        .commands(bridge::make_command_handler(update::install_available_update))
        .setup(app::setup_main_window)
        .run(std::move(*config), std::move(arguments));
}

} // namespace

int run_program(app::BackendFactory backend, std::vector<std::string> arguments) {
    const app::RunOutcome outcome = start(std::move(backend), std::move(arguments));
    if (outcome.failure)
        report(*outcome.failure);
    return outcome.status;
}

} // namespace velmora
