#pragma once

// The WebView2 web view of a Win32 window. Everything the engine does is reached through the
// SDK's COM interfaces, starting from one function that creates the environment: in the program
// that is WebView2Loader.dll's CreateCoreWebView2EnvironmentWithOptions, in tests a fake engine.

#include "config/local_content.hpp"
#include "core/result.hpp"
#include "shell/win32/network_watch.hpp"
#include "shell/win32/web_view.hpp"
#include "shell/win32/webview2_com.hpp"
#include "shell/win32/webview2_options.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::shell::win32 {

// CreateCoreWebView2EnvironmentWithOptions's shape.
using EnvironmentCreator = std::function<HRESULT(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed)>;

// What the WebView2 factory is built from.
struct Webview2Setup {
    EnvironmentSettings environment;
    EnvironmentCreator create_environment;
    // Tells the user there is no WebView2 Runtime; returns once the user has closed the message.
    std::function<void(HWND owner)> show_runtime_missing;
    // The local content origin (plain http, a *.localhost host: WebView2 would serve a custom
    // scheme only to registrations the program does not make) and what answers it.
    std::string local_origin;
    std::function<Result<config::LocalResponse>(std::string_view uri)> serve_local;
    // The page-side script interface, added before every initialization script.
    std::string shell_script;
    // Where network changes come from, for every view of the factory: the system's network list
    // manager in the program. None: no view hears of a change, and each waits for its retries.
    NetworkWatch::Source network_list;
};

// The error text of a window creation that found no WebView2 Runtime.
inline constexpr const char* kRuntimeMissingError = "the WebView2 Runtime is missing";

// The HRESULT WebView2 gives when it finds no runtime; an absent loader is reported the same way.
inline const HRESULT kRuntimeMissing = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::unique_ptr<WebViewFactory> make_webview2_factory(Webview2Setup setup);

// The real engine: WebView2Loader.dll's creation function, or one that reports the runtime
// missing when the loader cannot be loaded.
EnvironmentCreator load_webview2_loader();

// The "runtime missing" task dialog, modal to `owner`; a click on its link opens the download
// page in the user's browser.
void show_runtime_missing_dialog(HWND owner);

// The page-side script interface of WebView2 pages.
extern const std::string_view webview2_shell_script;

} // namespace velmora::shell::win32
