#pragma once

#include "config/app_config.hpp"
#include "shell/app.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::app {

// Builds the application on the GTK shell; returns the exit status.
class AppBuilder {
  public:
    AppBuilder& service(std::unique_ptr<shell::Service> service);
    AppBuilder& commands(shell::CommandHandler handler);
    AppBuilder& setup(std::function<Result<void>(shell::AppHandle&)> setup);
    int run(config::AppConfiguration config, std::vector<std::string> args);

  private:
    std::vector<std::unique_ptr<shell::Service>> m_services;
    shell::CommandHandler m_commands;
    std::function<Result<void>(shell::AppHandle&)> m_setup;
};

} // namespace velmora::app
