// Starts a window's web view the way the program does, with the real loader lookup, and ends as
// the program's start-up does when the main window cannot be built. Run on a machine without
// WebView2Loader.dll, it shows the "runtime missing" dialog.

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
    shell::win32::Webview2Setup setup;
    VELMORA_TRY(setup.environment, shell::win32::make_environment_settings("com.dunel.velmora"));
    setup.create_environment = shell::win32::load_webview2_loader();
    setup.show_runtime_missing = shell::win32::show_runtime_missing_dialog;
    setup.local_origin = "http://offline.localhost";
    auto factory = shell::win32::make_webview2_factory(std::move(setup));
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
