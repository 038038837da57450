// Starts a window's web view through the program's own web view factory, with the real loader
// lookup, and ends as the program's start-up does when the main window cannot be built. Run on a
// machine without WebView2Loader.dll, it shows the "runtime missing" dialog.

#include "config/app_config.hpp"
#include "shell/win32/webview2_host.hpp"

#include <cstdio>

namespace {

using namespace velmora;

struct NoClient final : shell::win32::WebViewClient {
    void on_page_call(const shell::PageMessage&, shell::Responder) override {}
    void on_document_changed() override {}
    void on_fullscreen_requested(bool) override {}
    bool page_may_control_window(const std::string&) const override { return false; }
};

Result<void> build_window(HWND window) {
    // The program's own factory, from the configuration this build carries.
    VELMORA_TRY(auto config, config::make_app_configuration(config::build_deployment_settings(),
                                                            config::build_version()));
    VELMORA_TRY(auto factory, shell::win32::make_web_view_factory(config, host::HostSettings{}));
    NoClient client;
    shell::win32::WebViewSpec spec;
    spec.label = "main";
    VELMORA_TRY(factory->create(window, spec, client));
    return success();
}

} // namespace

int wmain() {
    HWND window = CreateWindowExW(0, L"STATIC", L"velmora", WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT,
                                  800, 600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    auto built = build_window(window);
    DestroyWindow(window);
    if (built)
        return 0;
    std::fprintf(stderr, "Failed to setup app: %s\n", built.error().message.c_str());
    return 1;
}
