#include "app/launch.hpp"

#include "host/host_settings.hpp"
#include "shell/app_core.hpp"
#include "shell/gtk/desktop_identity.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include <iostream>

namespace velmora::app {

extern const std::string_view default_icon_png;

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

int AppBuilder::run(config::AppConfiguration config, std::vector<std::string> args) {
    shell::gtk::set_program_name(config.identifier);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "error while running velmora: cannot open the display" << std::endl;
        return 1;
    }
    shell::gtk::set_window_identity(config.identifier, default_icon_png);
    auto context = host::create_web_context(config);
    if (!context) {
        std::cerr << "error while running velmora: " << context.error().message << std::endl;
        return 1;
    }
    shell::gtk::GObjectPtr<GtkApplication> application(
        gtk_application_new(config.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
    auto backend =
        std::make_unique<shell::gtk::GtkBackend>(std::move(application), std::move(*context));
    auto* gtk_backend = backend.get();
    auto core =
        std::make_shared<shell::AppCore>(std::move(config), std::move(args), std::move(backend));
    gtk_backend->attach(core.get());
    for (auto& service : m_services)
        core->add_service(std::move(service));
    core->set_command_handler(std::move(m_commands));
    core->set_setup(std::move(m_setup));
    return core->run();
}

} // namespace velmora::app
