/*
 * Collects services, a command handler and a setup function through chained calls, then turns them
 * into a running application. `run` makes the backend first; if that fails it returns status 1
 * with a build-stage failure, before any AppCore exists. Otherwise the core takes over the
 * configuration, arguments and collected parts, and its status and start-up failure become the
 * outcome.
 */
#include "app/launch.hpp"

#include "shell/app_core.hpp"

namespace velmora::app {

namespace {

Result<std::unique_ptr<shell::Backend>> build_backend(const BackendFactory& factory,
                                                      const config::AppConfiguration& config) {
    VELMORA_TRY(auto settings, host::make_host_settings(config));
    return factory(config, settings);
}

} // namespace

AppBuilder::AppBuilder(BackendFactory backend) : m_backend(std::move(backend)) {}

AppBuilder& AppBuilder::service(std::unique_ptr<shell::Service> service) {
    m_services.push_back(std::move(service));
    return *this;
}

AppBuilder& AppBuilder::commands(shell::CommandHandler handler) {
    m_commands = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(std::function<Result<void>(shell::AppHandle&)> setup) {
    m_setup = std::move(setup);
    return *this;
}

RunOutcome AppBuilder::run(config::AppConfiguration config, std::vector<std::string> args) {
    auto backend = build_backend(m_backend, config);
    if (!backend)
        return {1,
                shell::StartupFailure{shell::StartupFailure::Stage::build, backend.take_error()}};
    auto core =
        std::make_shared<shell::AppCore>(std::move(config), std::move(args), std::move(*backend));
    // The parts are moved into the core, so a builder is good for one run. Services are added in
    // the order they were registered.
    for (auto& service : m_services)
        core->add_service(std::move(service));
    core->set_command_handler(std::move(m_commands));
    core->set_setup(std::move(m_setup));
    const int status = core->run();
    return {status, core->startup_failure()};
}

} // namespace velmora::app
