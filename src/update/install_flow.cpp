#include "update/install_flow.hpp"

#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "update/checker.hpp"
#include "update/download.hpp"
#include "update/minisign.hpp"
#include "update/package_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velmora::update {
namespace {

// Removes a temporary folder unless the flow hands it to a started installer.
class FolderGuard {
  public:
    explicit FolderGuard(std::filesystem::path path) : m_path(std::move(path)) {}
    ~FolderGuard() {
        if (m_path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    void keep() { m_path.clear(); }

  private:
    std::filesystem::path m_path;
};

// Download, check and start the installer; the first error ends it.
Result<void> install(const InstallFlowHooks& hooks, const AvailableUpdate& update,
                     const HttpOptions& options) {
    VELMORA_TRY(auto folder,
                make_updater_folder(hooks.temp_root, hooks.product_name, update.version));
    // Nothing unverified is left behind: the folder goes with every failure before the start.
    FolderGuard download_folder(folder);

    const auto package_file =
        folder / (hooks.product_name + "-" + update.version + "-package.download");
    VELMORA_TRY(auto downloaded,
                download_package(update, options, package_file, [&](double percent) {
                    hooks.emit(kUpdateProgressEvent, percent);
                }));

    VELMORA_TRY(verify_update_package(update.settings.pubkey, update.signature, downloaded.file,
                                      downloaded.digest, update.version,
                                      update.settings.require_signed_version));

    VELMORA_TRY(auto head, read_package_head(downloaded.file));
    VELMORA_TRY(auto kind, installable_package_kind(head));

    // An archive is unpacked into a folder of its own, so no entry can collide with the
    // downloaded file; the archive itself is gone once it has been unpacked.
    std::optional<FolderGuard> extract_folder;
    if (kind == PackageKind::Zip) {
        VELMORA_TRY(auto made,
                    make_updater_folder(hooks.temp_root, hooks.product_name, update.version));
        extract_folder.emplace(made);
    }
    InstallerRequest request;
    request.package = downloaded.file;
    request.kind = kind;
    request.extract_folder = extract_folder ? extract_folder->path() : folder;
    request.product = hooks.product_name;
    request.version = update.version;
    request.mode = update.settings.install_mode;
    request.relaunch = update.relaunch;
    request.passed_args = hooks.program_args;
    request.installer_args = update.settings.installer_args;
    VELMORA_TRY(auto launch, prepare_installer(request));
    launch.target = hooks.target;
    auto started = hooks.start(launch);
    if (!started) {
        // The installer file goes; the folder stays, as a launch the user declined leaves it.
        std::error_code ignored;
        std::filesystem::remove(launch.installer_file, ignored);
        if (!extract_folder)
            download_folder.keep();
        return started;
    }
    // The installer reads its files while it runs; they are its to remove.
    download_folder.keep();
    if (extract_folder) {
        extract_folder->keep();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    hooks.finish();
    return success();
}

} // namespace

void run_install_flow(const InstallFlowHooks& hooks) {
    HttpOptions options;
    auto checked = hooks.check(options);
    if (!checked) {
        hooks.emit(kUpdateErrorEvent, checked.error().message);
        return;
    }
    if (!checked->has_value())
        return;
    if (hooks.can_replace_installation && !hooks.can_replace_installation()) {
        hooks.emit(kUpdateErrorEvent, std::string(kInstalledForAllUsers));
        return;
    }
    if (auto installed = install(hooks, **checked, options); !installed)
        hooks.emit(kUpdateErrorEvent, installed.error().message);
}

void install_available_update(shell::AppHandle app) {
    InstallFlowHooks hooks;
    hooks.check = [app](HttpOptions& options) -> Result<std::optional<AvailableUpdate>> {
        VELMORA_TRY(auto checker, UpdateChecker::create(app));
        options = checker.http_options();
        return check_for_update(checker);
    };
    hooks.emit = [app](const std::string& event, const nlohmann::json& payload) {
        app.emit(event, payload);
    };
    std::error_code error;
    hooks.temp_root = std::filesystem::temp_directory_path(error);
    if (error)
        hooks.temp_root = "/tmp";
    const auto& config = app.config();
    hooks.product_name = config.package.name.empty() ? config.product_name : config.package.name;
    const auto& args = app.args();
    if (args.size() > 1)
        hooks.program_args.assign(args.begin() + 1, args.end());
    hooks.target = InstallerTarget::current();
    hooks.can_replace_installation = [target = hooks.target] {
        return can_replace_installation(target);
    };
    hooks.start = [app](const InstallerLaunch& launch) -> Result<void> {
        // The installer ends this process without the orderly exit: what the services keep
        // (window placements) is written first.
        app.persist_state();
        VELMORA_TRY(start_installer(launch));
        return success();
    };
    hooks.finish = [app] {
        // Clean-up waits until the installer is running, so a failed start leaves the
        // windows usable. _Exit, not exit: other threads (the runtime, the toolkit) are still
        // running, and static destructors under their feet could crash the process after the
        // installer has already taken over.
        app.cleanup_before_exit();
        std::fflush(nullptr);
        std::_Exit(0);
    };
    run_install_flow(hooks);
}

} // namespace velmora::update
