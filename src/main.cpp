#include "app/launch.hpp"
#include "app/setup.hpp"
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace velmora;
    auto config = config::make_app_configuration(config::build_deployment_settings(),
                                                 config::build_version());

    int status = app::AppBuilder()
                     .commands(bridge::make_command_handler(nullptr))
                     .setup(app::setup_main_window)
                     .run(std::move(config), std::vector<std::string>(argv, argv + argc));

    // Background tasks (the update loop) run for the life of the process: end it here rather
    // than wait for them in static destructors.
    std::fflush(nullptr);
    _exit(status);
}
