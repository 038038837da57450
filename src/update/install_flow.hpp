#pragma once

#include "core/result.hpp"
#include "update/http_client.hpp"
#include "update/installer.hpp"
#include "update/update_types.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell {
class AppHandle;
}

namespace velmora::update {

inline constexpr const char* kUpdateProgressEvent = "update:progress";
inline constexpr const char* kUpdateErrorEvent = "update:error";

// What one installation flow needs from the running program; tests supply their own.
struct InstallFlowHooks {
    // Makes a checker and runs a fresh check. On success `download_options` holds the checker's
    // HTTP options (User-Agent, trust, limits) for the package download.
    std::function<Result<std::optional<AvailableUpdate>>(HttpOptions& download_options)> check;
    std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
    // Folder that receives the per-update temporary folder (the user's temporary folder).
    std::filesystem::path temp_root;
    std::string product_name;
    // The program's own arguments without the first, handed on for the relaunch.
    std::vector<std::string> program_args;
    // What the installer learns about the program it replaces.
    InstallerTarget target;
    // Whether this user can replace the installed program; asked before anything is
    // downloaded, since an installer that cannot write the installation fails unseen.
    std::function<bool()> can_replace_installation;
    // Starts the installer; the default is start_installer.
    std::function<Result<void>(const InstallerLaunch&)> start;
    // Runs once the installer has started: the shell's clean-up, then the end of the process.
    std::function<void()> finish;
};

// The installation flow: check again, download with progress, verify, install. Every failure is
// one "update:error" event; the function then returns. After `finish` it does not return
// unless `finish` does (as only a test's does).
void run_install_flow(const InstallFlowHooks& hooks);

// The program's installation flow, for the update task and the `install_update` command.
// Blocks the calling task until the flow has failed or found nothing to install.
void install_available_update(shell::AppHandle app);

} // namespace velmora::update
