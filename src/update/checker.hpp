#pragma once

#include "core/result.hpp"
#include "update/address.hpp"
#include "update/http_client.hpp"
#include "update/semver.hpp"
#include "update/update_types.hpp"

#include <optional>

namespace velmora::shell {
class AppHandle;
}

namespace velmora::update {

struct UpdaterState;

// One check's worth of settings and parameters. A new checker is made for every check, so
// checks running side by side share nothing.
class UpdateChecker {
  public:
    // From the update client's state and the application's configuration.
    static Result<UpdateChecker> create(const shell::AppHandle& app);
    // The same from explicit parts, for callers without a running application.
    static Result<UpdateChecker> create(const UpdaterState& state, const std::string& version,
                                        const HttpOptions& base_options);

    const UpdaterSettings& settings() const { return m_settings; }
    const CheckParameters& parameters() const { return m_parameters; }
    const SemVer& current_version() const { return m_current_version; }
    // User-Agent, trusted certificates, dangerous settings and the connect, stall and download
    // limits; a download adds its own Accept header to a copy of these.
    const HttpOptions& http_options() const { return m_http_options; }
    // The limit on the whole manifest request.
    std::chrono::milliseconds manifest_time_limit() const { return m_manifest_time_limit; }

  private:
    UpdaterSettings m_settings;
    CheckParameters m_parameters;
    SemVer m_current_version;
    HttpOptions m_http_options;
    std::chrono::milliseconds m_manifest_time_limit{0};
};

// Asks the endpoints in order. Yields the update, nothing when there is no newer version (or
// an endpoint answered 204), or the error whose text a page may see.
Result<std::optional<AvailableUpdate>> check_for_update(const UpdateChecker& checker);

} // namespace velmora::update
