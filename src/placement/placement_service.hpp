#pragma once

#include "placement/placement_file.hpp"
#include "placement/placement_store.hpp"
#include "shell/app.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmora::placement {

// Remembers every window's placement between runs: loads the file while the application is built,
// re-applies a label's placement whenever a window with that label is created, follows moves and
// resizes, and writes the file shortly after the placements stop changing, before an installer
// takes over and at the orderly exit.
class PlacementService final : public shell::Service {
  public:
    // Without a resolver the file lives in the per-user configuration folder of the application's
    // identifier.
    explicit PlacementService(FolderResolver folder = {});

    std::string name() const override { return commands::kNamespace; }
    Result<void> initialize(shell::AppHandle& app) override;
    void on_window_created(shell::AppHandle& app, shell::Window& window) override;
    void on_window_event(shell::AppHandle& app, shell::Window& window,
                         const shell::WindowEvent& event) override;
    void on_exit(shell::AppHandle& app) override;
    void persist(shell::AppHandle& app) override;

    // How long the placements must stay unchanged before they are written: a drag or a resize
    // by the mouse reports many steps, and only where it ends matters.
    static constexpr std::chrono::milliseconds kSaveDelay{1000};

    // Serves `save_window_state`, `restore_state` and `filename` of the service's own namespace,
    // named without the namespace; callable from any thread. The access policy grants none of
    // them to any page.
    bool handle_command(shell::AppHandle& app, shell::CommandRequest& request) const;

    const std::shared_ptr<PlacementStore>& store() const { return m_store; }

  private:
    void schedule_save(shell::AppHandle& app);
    void save_now(shell::AppHandle& app);

    FolderResolver m_folder;
    std::shared_ptr<PlacementStore> m_store;
    std::optional<shell::AppHandle::TimerId> m_save_timer;
};

} // namespace velmora::placement
