/*
 * Turns the updater's configuration section into shared state at start-up.
 */
#include "update/updater_service.hpp"

#include "config/app_config.hpp"
#include "update/updater_settings.hpp"

#include <memory>

namespace velmora::update {

Result<void> UpdaterService::initialize(shell::AppHandle& app) {
    auto settings = parse_updater_settings(app.config().service_section(kUpdaterSectionName));
    if (!settings)
        return make_error(std::string("invalid configuration section \"") + kUpdaterSectionName +
                          "\": " + settings.error().message);
    // Built only after the section has parsed, so a failed start-up puts no state with default
    // settings into the store.
    auto state = std::make_shared<UpdaterState>();
    state->settings = std::move(*settings);
    app.state().manage(std::move(state));
    return success();
}

} // namespace velmora::update
