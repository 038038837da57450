#include "update/checker.hpp"

#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "update/manifest.hpp"
#include "update/package_files.hpp"
#include "update/updater_service.hpp"

#include <filesystem>

namespace velmora::update {
namespace {

constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
constexpr const char* kNoExtractPath = "Failed to determine updater package extract path.";
constexpr const char* kNoValidRelease = "Could not fetch a valid release JSON from the remote";
constexpr const char* kManifestTooLarge = "the update manifest is larger than 16 MiB";

// A manifest is a few hundred bytes; a body this large is a fault or an attack, and reading it
// whole would let the server decide how much memory the program uses.
constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

} // namespace

Result<UpdateChecker> UpdateChecker::create(const shell::AppHandle& app) {
    const auto state = app.state().get<UpdaterState>();
    if (!state)
        return make_error("the update client is not registered");
    const auto& config = app.config();
    return create(*state, config.package.version,
                  http_options_from(state->settings, config.deployment));
}

Result<UpdateChecker> UpdateChecker::create(const UpdaterState& state, const std::string& version,
                                            const HttpOptions& base_options) {
    if (state.settings.endpoints.empty())
        return make_error(kNoEndpoints);

    // The installation step unpacks next to nothing of ours, but a program whose own path
    // cannot be found cannot be replaced either, so the check stops here as well.
    const auto executable = running_executable();
    if (!executable)
        return executable.error();
    if (!executable->has_parent_path() || executable->parent_path().empty())
        return make_error(kNoExtractPath);

    VELMORA_TRY(auto current, SemVer::parse(version));

    UpdateChecker checker;
    checker.m_settings = state.settings;
    checker.m_current_version = std::move(current);
    checker.m_parameters = current_check_parameters(checker.m_current_version.to_string());
    checker.m_http_options = base_options;
    checker.m_http_options.connect_timeout = state.connect_timeout;
    checker.m_http_options.stall_time = state.stall_time;
    checker.m_http_options.min_average_rate = state.download_min_rate;
    checker.m_http_options.rate_window = state.download_rate_window;
    checker.m_http_options.undeclared_body_ceiling = state.undeclared_download_ceiling;
    checker.m_manifest_time_limit = state.manifest_time_limit;
    return checker;
}

Result<std::optional<AvailableUpdate>> check_for_update(const UpdateChecker& checker) {
    HttpOptions options = checker.http_options();
    options.headers.emplace_back("Accept", "application/json");
    // The manifest has a limit on the whole request instead of the download's rate floor,
    // which a body of a few hundred bytes could never meet.
    options.time_limit = checker.manifest_time_limit();
    options.min_average_rate = 0;
    options.undeclared_body_ceiling = 0;

    std::optional<Error> last_error;
    std::optional<nlohmann::json> found_value;
    std::optional<ReleaseManifest> found_manifest;

    for (const std::string& endpoint : checker.settings().endpoints) {
        VELMORA_TRY(auto address, build_check_address(endpoint, checker.parameters()));

        bool head_received = false;
        long status = 0;
        std::string body;
        auto sent = http_get_streaming(
            address, options,
            [&](const HttpResponseHead& head) {
                head_received = true;
                status = head.status;
                // Neither a failure status nor 204 has a body worth reading.
                return is_success(head.status) && head.status != 204;
            },
            [&](std::span<const unsigned char> chunk) -> Result<void> {
                if (body.size() + chunk.size() > kMaxManifestBytes)
                    return make_error(kManifestTooLarge);
                body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                return success();
            });

        if (!sent) {
            // Once the head has arrived the request went through: a failure now is a body
            // that could not be read, which ends the check.
            if (head_received && is_success(status))
                return sent.take_error();
            last_error = sent.take_error();
            continue;
        }
        if (!is_success(*sent))
            continue;
        if (*sent == 204)
            return std::optional<AvailableUpdate>{};

        VELMORA_TRY(auto value, parse_manifest_body(body));
        auto manifest = read_release_manifest(value);
        if (!manifest) {
            last_error = manifest.take_error();
            continue;
        }
        last_error.reset();
        found_value = std::move(value);
        found_manifest = std::move(*manifest);
        break;
    }

    if (last_error)
        return std::move(*last_error);
    if (!found_manifest)
        return make_error(kNoValidRelease);
    return decide_update(*found_value, *found_manifest, checker.current_version(),
                         checker.parameters(), checker.settings());
}

} // namespace velmora::update
