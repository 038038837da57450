/*
 * Decides whether a page's call to a command goes through. Resolving builds one list of entries,
 * one for local pages and one for each of the three deployment origins, and files a copy under
 * every allowed command. A check then turns the calling frame's origin into a local or remote
 * case, looks at denials first and collects the allowing entries; an empty result is a refusal.
 */
#include "config/access_policy.hpp"

#include "config/app_config.hpp"
#include "config/label_pattern.hpp"

namespace velmora::config {

namespace {

// The `bridge-access` grant: the windows, the remote pages and the commands it allows.
const std::vector<std::string> kGrantWindows = {"experience-*", kMainWindowLabel};

const char* const kAllowedCommands[] = {
    commands::kInstallUpdate, commands::kLaunchExperience, commands::kEventEmit,
    commands::kEventEmitTo,   commands::kEventListen,      commands::kEventUnlisten,
    commands::kWindowClose,   commands::kWindowMinimize,   commands::kWindowToggleMaximize,
};

} // namespace

std::string refusal_message(const std::string& command) {
    return command + " not allowed by the access policy";
}

Result<AccessPolicy> AccessPolicy::resolve(const DeploymentSettings& settings,
                                           const std::string& local_origin) {
    AccessPolicy policy;
    policy.m_local_origin = local_origin;

    std::vector<AccessEntry> entries;
    // No remote pattern marks this as the entry for local pages; the empty webview list leaves the
    // decision to the window labels.
    entries.push_back(AccessEntry{std::nullopt, "", kGrantWindows, {}});
    for (const auto& origin :
         {settings.hosting_origin, settings.site_origin, settings.site_origin_www}) {
        std::string text = origin + "/*";
        auto pattern = compile_remote_url_pattern(text);
        if (!pattern)
            return make_error("invalid remote pattern `" + text + "`: " + pattern.error().message);
        entries.push_back(AccessEntry{std::move(*pattern), text, kGrantWindows, {}});
    }
    for (const char* command : kAllowedCommands)
        policy.m_allowed[command] = entries;
    return policy;
}

bool AccessPolicy::admits(const AccessEntry& entry, const std::string& window_label,
                          const std::string& webview_label, bool local,
                          const std::string& page_url) const {
    // Entry and page must be of the same kind: a local page (true) fails an entry with a pattern
    // (true), and a remote page (false) fails one without (false). Past this line a remote page's
    // entry has a pattern, which the dereference below relies on.
    if (entry.remote.has_value() == local)
        return false;
    if (!local && !entry.remote->test(page_url))
        return false;
    for (const auto& pattern : entry.webview_patterns)
        if (label_matches(pattern, webview_label))
            return true;
    for (const auto& pattern : entry.window_patterns)
        if (label_matches(pattern, window_label))
            return true;
    return false;
}

std::vector<const AccessEntry*> AccessPolicy::check(const std::string& command,
                                                    const std::string& window_label,
                                                    const std::string& webview_label,
                                                    const std::string& page_origin) const {
    // Only the frame's origin is known, never a path a page could choose; the grant's patterns
    // accept any path, query and fragment, so the origin's root stands for every page of it.
    const bool local = page_origin == m_local_origin;
    const std::string page_url = page_origin + "/";

    // One matching denial refuses the call, whatever the allowed entries say.
    if (auto denied = m_denied.find(command); denied != m_denied.end())
        for (const auto& entry : denied->second)
            if (admits(entry, window_label, webview_label, local, page_url))
                return {};

    std::vector<const AccessEntry*> admitted;
    auto allowed = m_allowed.find(command);
    if (allowed == m_allowed.end())
        return admitted;
    for (const auto& entry : allowed->second)
        if (admits(entry, window_label, webview_label, local, page_url))
            admitted.push_back(&entry);
    // The pointers lead into m_allowed, so they must not outlive this policy.
    return admitted;
}

} // namespace velmora::config
