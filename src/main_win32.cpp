#include "app/launch.hpp"
#include "app/setup.hpp"
#include "app/single_instance.hpp"
#include "bridge/bridge.hpp"
#include "config/app_config.hpp"
#include "placement/placement_service.hpp"
#include "shell/win32/make_backend.hpp"
#include "update/install_flow.hpp"
#include "update/updater_service.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The arguments as Windows gave them, in UTF-8; a character the ANSI code page lacks survives.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 1 ? size : 1), '\0');
        if (size > 1)
            WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);
        arguments.push_back(std::move(text));
    }
    return arguments;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    using namespace velmora;
    auto config = config::make_app_configuration(config::build_deployment_settings(),
                                                 config::build_version());
    if (!config) {
        std::fprintf(stderr, "error while running velmora: %s\n", config.error().message.c_str());
        return 1;
    }

    int status =
        app::AppBuilder(shell::win32::make_backend)
            .service(std::make_unique<app::SingleInstanceService>(app::bring_main_window_forward))
            .service(std::make_unique<placement::PlacementService>())
            .service(std::make_unique<update::UpdaterService>())
            .commands(bridge::make_command_handler(update::install_available_update))
            .setup(app::setup_main_window)
            .run(std::move(*config), utf8_arguments(argc, argv));

    // Background tasks (the update loop) run for the life of the process: end it here rather
    // than wait for them in static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
