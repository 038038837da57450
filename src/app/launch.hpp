#pragma once

#include "config/app_config.hpp"
#include "host/web_host_settings.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app {

// Builds the platform's backend from the host settings; the composition root names it.
using BackendFactory = std::function<Result<std::unique_ptr<shell::Backend>>(
    const config::AppConfiguration&, const host::HostSettings&)>;

// How a run ended: its exit status, and why start-up failed when it did.
struct RunOutcome {
    int status = 0;
    std::optional<shell::StartupFailure> failure;
};

// Builds the application on the backend the factory makes and runs it.
class AppBuilder {
  public:
    explicit AppBuilder(BackendFactory backend);
    AppBuilder& service(std::unique_ptr<shell::Service> service);
    AppBuilder& commands(shell::CommandHandler handler);
    AppBuilder& setup(std::function<Result<void>(shell::AppHandle&)> setup);
    RunOutcome run(config::AppConfiguration config, std::vector<std::string> args);

  private:
    BackendFactory m_backend;
    std::vector<std::unique_ptr<shell::Service>> m_services;
    shell::CommandHandler m_commands;
    std::function<Result<void>(shell::AppHandle&)> m_setup;
};

} // namespace velmora::app
