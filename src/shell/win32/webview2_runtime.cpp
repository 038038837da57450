// What of the WebView2 host touches the real engine: loading WebView2Loader.dll, the dialog for
// a machine without the runtime, and the program's factory.

#include "shell/win32/webview2_host.hpp"

#include <commctrl.h>
#include <shellapi.h>

namespace velmora::shell::win32 {

namespace {

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

constexpr const wchar_t* kDownloadPage =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

HRESULT CALLBACK on_dialog_notification(HWND dialog, UINT notification, WPARAM, LPARAM lparam,
                                        LONG_PTR) {
    if (notification == TDN_CREATED) {
        // Before it is shown: a button on the task bar, so the dialog cannot be lost behind other
        // windows while nothing else of the program is on the screen.
        const LONG_PTR extended = GetWindowLongPtrW(dialog, GWL_EXSTYLE);
        SetWindowLongPtrW(dialog, GWL_EXSTYLE, (extended & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW);
    }
    if (notification == TDN_HYPERLINK_CLICKED)
        ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(lparam), nullptr, nullptr,
                      SW_SHOWNORMAL);
    return S_OK;
}

} // namespace

EnvironmentCreator load_webview2_loader() {
    // Only the program's own folder and the system's: never the current folder, where anybody
    // could have put a DLL of that name.
    HMODULE loader =
        LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto create = loader ? reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void*>(
                               GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                         : nullptr;
    if (!create)
        return [](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
            return kRuntimeMissing;
        };
    // The module stays loaded for the life of the process, as the engine's objects need it.
    return [create](PCWSTR browser_folder, PCWSTR user_data_folder,
                    ICoreWebView2EnvironmentOptions* options,
                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
        return create(browser_folder, user_data_folder, options, completed);
    };
}

void show_runtime_missing_dialog(HWND) {
    const std::wstring link = kDownloadPage;
    const std::wstring content = L"Could not find the WebView2 Runtime.\n\n"
                                 L"Make sure it is installed or download it from <A HREF=\"" +
                                 link + L"\">" + link +
                                 L"</A>\n\n"
                                 L"You may have it installed on another user account, but it is "
                                 L"not available for this one.";
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    // Not owned by the window it is about: that window is not shown yet, and a window owned by
    // a hidden one gets no task bar button.
    config.hwndParent = nullptr;
    config.dwFlags = TDF_ENABLE_HYPERLINKS;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = on_dialog_notification;
    TaskDialogIndirect(&config, nullptr, nullptr, nullptr);
}

Result<std::unique_ptr<WebViewFactory>>
make_web_view_factory(const config::AppConfiguration& config, const host::HostSettings& settings) {
    Webview2Setup setup;
    VELMORA_TRY(setup.environment, make_environment_settings(config.identifier));
    setup.create_environment = load_webview2_loader();
    setup.show_runtime_missing = show_runtime_missing_dialog;
    setup.local_origin = config::local_origin();
    setup.serve_local = settings.serve_local;
    setup.shell_script = std::string(webview2_shell_script);
    setup.network_list = NetworkWatch::system_source();
    return make_webview2_factory(std::move(setup));
}

} // namespace velmora::shell::win32
