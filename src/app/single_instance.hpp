#pragma once

#include "shell/app.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

// What the running copy does with a hand-over: the arguments (program path first) and the working
// folder of the copy that started after it.
using HandOverCallback = std::function<void(shell::AppHandle&, const std::vector<std::string>& args,
                                            const std::string& working_folder)>;

// Keeps the program to one running copy per user session, over the platform's instance channel.
// A copy that finds another running hands its working folder and arguments to it and ends with
// status 0 before any other service starts. When the channel cannot be claimed the copy runs as
// an ordinary one.
class SingleInstanceService final : public shell::Service {
  public:
    explicit SingleInstanceService(HandOverCallback callback);

    std::string name() const override { return "single-instance"; }
    Result<void> initialize(shell::AppHandle& app) override;
    void on_exit(shell::AppHandle& app) override;

  private:
    void on_hand_over(std::string_view payload);

    HandOverCallback m_callback;
    // Held while this copy is the running one; dropped at exit.
    std::optional<shell::AppHandle> m_app;
};

// The program's hand-over callback: ignores the arguments and the folder, and brings the main
// window out of the minimized state and into focus, if there is one.
void bring_main_window_forward(shell::AppHandle& app, const std::vector<std::string>& args,
                               const std::string& working_folder);

} // namespace velmora::app
