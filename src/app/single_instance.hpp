#pragma once

#include "shell/app.hpp"

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app {

// What the running copy does with a hand-over: the arguments (program path first) and the working
// folder of the copy that started after it.
using HandOverCallback = std::function<void(shell::AppHandle&, const std::vector<std::string>& args,
                                            const std::string& working_folder)>;

// Keeps the program to one running copy per user session. The application's identifier is owned
// as a name on the session bus (GApplication uniqueness); a copy that finds it taken hands its
// working folder and arguments to the owner and ends with status 0 before any other service
// starts. Without a session bus, or when the owner does not answer, the copy runs as an ordinary
// one. The bus drops the name of a copy that died, so a crash never blocks the next start.
class SingleInstanceService final : public shell::Service {
  public:
    explicit SingleInstanceService(HandOverCallback callback);
    ~SingleInstanceService() override;

    std::string name() const override { return "single-instance"; }
    Result<void> initialize(shell::AppHandle& app) override;
    void on_exit(shell::AppHandle& app) override;

  private:
    static void on_hand_over(GSimpleAction* action, GVariant* parameter,
                             SingleInstanceService* self);
    void release();

    HandOverCallback m_callback;
    // Held while this copy is the running one; dropped at exit.
    std::optional<shell::AppHandle> m_app;
    GSimpleAction* m_action = nullptr;
    bool m_owns_name = false;
};

// The program's hand-over callback: ignores the arguments and the folder, and brings the window
// labelled "main" out of the minimized state and into focus, if there is one.
void bring_main_window_forward(shell::AppHandle& app, const std::vector<std::string>& args,
                               const std::string& working_folder);

} // namespace velmora::app
