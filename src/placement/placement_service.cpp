#include "placement/placement_service.hpp"

#include "config/app_config.hpp"
#include "config/user_folders.hpp"

#include <thread>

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
    // Services start on the main thread: the store's window work stays on this one.
    m_store =
        std::make_shared<PlacementStore>(std::move(folder), [main = std::this_thread::get_id()] {
            return std::this_thread::get_id() == main;
        });
    m_store->load();
    app.state().manage(m_store);
    return success();
}

void PlacementService::on_window_created(shell::AppHandle& app, shell::Window& window) {
    if (!m_store)
        return;
    m_store->on_window_created(window);
    schedule_save(app);
}

void PlacementService::on_window_event(shell::AppHandle& app, shell::Window& window,
                                       const shell::WindowEvent& event) {
    if (!m_store)
        return;
    m_store->on_window_event(window, event);
    switch (event.kind) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
    case shell::WindowEventKind::CloseRequested:
        schedule_save(app);
        return;
    default:
        return;
    }
}

void PlacementService::on_exit(shell::AppHandle& app) {
    save_now(app);
}

void PlacementService::persist(shell::AppHandle& app) {
    save_now(app);
}

void PlacementService::schedule_save(shell::AppHandle& app) {
    // A crash or a kill loses at most the last second of changes; each change starts the wait
    // again, so a drag is written once, where it ends.
    if (m_save_timer)
        app.cancel_timer(*m_save_timer);
    m_save_timer = app.start_timer(kSaveDelay, [this](shell::AppHandle& handle) {
        m_save_timer.reset();
        save_now(handle);
    });
}

void PlacementService::save_now(shell::AppHandle& app) {
    if (m_save_timer) {
        app.cancel_timer(*m_save_timer);
        m_save_timer.reset();
    }
    // Nobody is told: a failed save keeps the previous file, and the next change tries again.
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
