#include "placement/placement_service.hpp"

#include "config/app_config.hpp"
#include "config/user_folders.hpp"

namespace velmora::placement {

namespace {

WindowLookup lookup_in(const shell::AppHandle& app) {
    return [app](const std::string& label) { return app.get_window(label); };
}

} // namespace

PlacementService::PlacementService(FolderResolver folder) : m_folder(std::move(folder)) {}

Result<void> PlacementService::initialize(shell::AppHandle& app) {
    FolderResolver folder = m_folder;
    if (!folder) {
        std::string identifier = app.config().identifier;
        if (identifier.empty())
            identifier = config::kIdentifier;
        folder = [identifier] { return config::user_config_folder(identifier); };
    }
    m_store = std::make_shared<PlacementStore>(std::move(folder));
    m_store->load();
    app.state().manage(m_store);
    return success();
}

void PlacementService::on_window_created(shell::AppHandle&, shell::Window& window) {
    if (m_store)
        m_store->on_window_created(window);
}

void PlacementService::on_window_event(shell::AppHandle&, shell::Window& window,
                                       const shell::WindowEvent& event) {
    if (m_store)
        m_store->on_window_event(window, event);
}

void PlacementService::on_exit(shell::AppHandle& app) {
    // Nobody is left to tell: a failed save keeps the previous file.
    if (m_store)
        (void)m_store->save(lookup_in(app));
}

bool PlacementService::handle_command(shell::AppHandle& app, shell::CommandRequest& request) const {
    if (!m_store)
        return false;
    // Jobs capture their own handle: the request's one does not outlive this call.
    return handle_placement_command(
        m_store, request.name, request.args, lookup_in(app),
        [app](std::function<void()> job) { app.run_on_main(std::move(job)); },
        [responder = request.responder](Result<nlohmann::json> outcome) {
            responder.settle(std::move(outcome));
        });
}

} // namespace velmora::placement
