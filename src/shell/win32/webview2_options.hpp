#pragma once

#include "core/result.hpp"
#include "shell/win32/webview2_com.hpp"

#include <filesystem>
#include <string>

namespace velmora::shell::win32 {

// The WebView2 environment every web view of the program shares.
struct EnvironmentSettings {
    // The browser profile: cookies, storage and cache of every window.
    std::filesystem::path user_data_folder;
    std::wstring additional_browser_arguments;
    // Locale name of the user's interface language ("de-AT", or a neutral "de").
    std::wstring language;
    // The browser version of the SDK the program is built against: the oldest runtime that has
    // every interface the host asks for.
    std::wstring target_compatible_browser_version = VELMORA_WEBVIEW2_TARGET_VERSION;
    bool allow_single_sign_on_using_os_primary_account = false;
    bool exclusive_user_data_folder_access = false;
    bool custom_crash_reporting = false;
    bool tracking_prevention = true;
    bool browser_extensions = false;
    // Every release channel may serve, the most stable one found first.
    COREWEBVIEW2_CHANNEL_SEARCH_KIND channel_search_kind =
        COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
    COREWEBVIEW2_RELEASE_CHANNELS release_channels = static_cast<COREWEBVIEW2_RELEASE_CHANNELS>(
        COREWEBVIEW2_RELEASE_CHANNELS_STABLE | COREWEBVIEW2_RELEASE_CHANNELS_BETA |
        COREWEBVIEW2_RELEASE_CHANNELS_DEV | COREWEBVIEW2_RELEASE_CHANNELS_CANARY);
    COREWEBVIEW2_SCROLLBAR_STYLE scroll_bar_style = COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT;
};

// The browser's command-line switches. A proxy would add its own switch; the program configures
// none, so the web view follows the system's proxy settings.
std::wstring browser_arguments();

// The locale name of the user's default interface language, neutral names allowed; empty when
// Windows gives none, which leaves the choice to WebView2.
std::wstring user_interface_language();

// <local application-data folder>\<identifier>.
Result<std::filesystem::path> webview_user_data_folder(const std::string& identifier);

// The settings of the program's environment for the application `identifier`.
Result<EnvironmentSettings> make_environment_settings(const std::string& identifier);

// The options object handed to CreateCoreWebView2EnvironmentWithOptions: every options
// interface of the SDK answers from `settings`, and whatever the engine writes is kept.
ComRef<ICoreWebView2EnvironmentOptions>
make_environment_options(const EnvironmentSettings& settings);

} // namespace velmora::shell::win32
