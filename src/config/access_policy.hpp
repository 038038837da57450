#pragma once

#include "config/url_pattern.hpp"
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::config {

struct DeploymentSettings;

// One resolved entry of the access policy.
struct AccessEntry {
    // Absent for an entry that admits local pages; otherwise the remote URL pattern.
    std::optional<UrlPattern> remote;
    std::string remote_text; // the pattern as written, for diagnostics and tests
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

// The label of the window the program opens first; the access policy grants it by name.
inline constexpr const char* kMainWindowLabel = "main";

// The program's own commands and the shell's event operations that the bridge uses.
namespace commands {
inline constexpr const char* kWindowMinimize = "window_minimize";
inline constexpr const char* kWindowToggleMaximize = "window_toggle_maximize";
inline constexpr const char* kWindowClose = "window_close";
inline constexpr const char* kLaunchExperience = "launch_experience";
inline constexpr const char* kInstallUpdate = "install_update";
inline constexpr const char* kEventListen = "event_listen";
inline constexpr const char* kEventUnlisten = "event_unlisten";
inline constexpr const char* kEventEmit = "event_emit";
inline constexpr const char* kEventEmitTo = "event_emit_to";
} // namespace commands

class AccessPolicy {
  public:
    // Resolves the `bridge-access` grant against the deployment's origins.
    static Result<AccessPolicy> resolve(const DeploymentSettings& settings,
                                        const std::string& local_origin);

    // The entries that admit the call; empty when the call is refused. `page_origin` is the
    // origin of the calling frame as the browser reports it ("null" for opaque origins).
    std::vector<const AccessEntry*> check(const std::string& command,
                                          const std::string& window_label,
                                          const std::string& webview_label,
                                          const std::string& page_origin) const;

    const std::map<std::string, std::vector<AccessEntry>>& allowed() const { return m_allowed; }
    const std::map<std::string, std::vector<AccessEntry>>& denied() const { return m_denied; }

  private:
    bool admits(const AccessEntry& entry, const std::string& window_label,
                const std::string& webview_label, bool local, const std::string& page_url) const;

    std::string m_local_origin;
    std::map<std::string, std::vector<AccessEntry>> m_allowed;
    std::map<std::string, std::vector<AccessEntry>> m_denied;
};

// The rejection text of a refused call.
std::string refusal_message(const std::string& command);

} // namespace velmora::config
