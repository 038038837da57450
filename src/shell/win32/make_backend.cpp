/*
 * Builds the Windows backend from a web view factory and a single-instance channel keyed by the
 * configured identifier, handing ownership of both to it.
 */
#include "shell/win32/make_backend.hpp"

#include "shell/win32/web_view.hpp"
#include "shell/win32/win32_backend.hpp"
#include "shell/win32/win32_single_instance.hpp"

namespace velmora::shell::win32 {

Result<std::unique_ptr<Backend>> make_backend(const config::AppConfiguration& config,
                                              const host::HostSettings& settings) {
    // DPI awareness must be set before calls that depend on it.
    make_process_dpi_aware();
    VELMORA_TRY(auto views, make_web_view_factory(config, settings));
    VELMORA_TRY(auto backend,
                Win32Backend::create(std::move(views),
                                     std::make_unique<Win32InstanceChannel>(config.identifier)));
    return std::unique_ptr<Backend>(std::move(backend));
}

} // namespace velmora::shell::win32
