#pragma once

// What the Win32 window tests share: a shell on the Win32 backend with the fake web view, the
// window configurations of the program, and a main that runs every case at 96 and at 144 dpi.
// The program starts itself once per scaling with the user's LogPixels registry value set to it
// (the value Wine and Windows read when a process starts), and the copies' results decide the
// exit status.

#include "shell/app_core.hpp"
#include "shell/win32/fake_web_view.hpp"
#include "shell/win32/win32_backend.hpp"
#include "shell/win32/win32_window.hpp"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::shell {
namespace win32 {

// The scaling this copy runs at; set from the command line.
inline UINT g_dpi = USER_DEFAULT_SCREEN_DPI;

inline uint32_t scaled(double logical) {
    return static_cast<uint32_t>(std::lround(logical * g_dpi / USER_DEFAULT_SCREEN_DPI));
}

// Handles what the window system has queued, until `done` holds or it has had ample chances.
template <class Done> bool pump_until(Done done) {
    for (int round = 0; round < 200 && !done(); ++round) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return done();
}

inline void pump() {
    int rounds = 0;
    pump_until([&] { return ++rounds > 3; });
}

struct Recorded {
    std::string label;
    WindowEventKind kind;
    PhysicalSize size;
    bool focused;
};

// Every window event the services see, in order; and whether the exit hook ran.
class RecordingService final : public Service {
  public:
    std::string name() const override { return "recording"; }
    void on_window_created(AppHandle&, Window& window) override {
        auto visible = window.is_visible();
        created_visible.push_back(visible && *visible);
        auto size = window.inner_size();
        created_size.push_back(size ? *size : PhysicalSize{});
    }
    void on_window_event(AppHandle&, Window& window, const WindowEvent& event) override {
        events.push_back({window.label(), event.kind, event.size, event.focused});
    }
    void on_exit(AppHandle&) override { ++exits; }

    std::size_t count(WindowEventKind kind) const {
        std::size_t n = 0;
        for (const auto& event : events)
            n += event.kind == kind;
        return n;
    }

    std::vector<Recorded> events;
    std::vector<bool> created_visible;
    std::vector<PhysicalSize> created_size;
    int exits = 0;
};

inline WindowConfig main_window() {
    WindowConfig config;
    config.label = "main";
    config.url = "https://learn.dunel.example/auth";
    config.title = "velmora";
    config.inner_size = {1360, 860};
    config.min_inner_size = LogicalSize{960, 640};
    config.decorations = false;
    config.initialization_scripts = {"window.bridge = 1;"};
    return config;
}

inline WindowConfig
experience_window(const std::string& id = "0123456789abcdef0123456789abcdef0123") {
    WindowConfig config;
    config.label = "experience-" + id;
    config.url = "https://learn.dunel.example/play/" + id;
    config.title = "velmora experience";
    config.inner_size = {1280, 900};
    return config;
}

// A shell on the Win32 backend with the fake web view and a recording service (placement
// service first when asked).
struct Shell {
    FakeWebViewFactory* views = nullptr;
    RecordingService* recorder = nullptr;
    // The event loop, owned by the core.
    Backend* backend = nullptr;
    std::shared_ptr<AppCore> core;

    explicit Shell(std::unique_ptr<Service> first = nullptr,
                   config::AppConfiguration configuration = {}) {
        auto factory = std::make_unique<FakeWebViewFactory>();
        views = factory.get();
        auto loop = Win32Backend::create(std::move(factory), nullptr);
        if (!loop)
            throw std::runtime_error(loop.error().message);
        backend = loop->get();
        core = std::make_shared<AppCore>(std::move(configuration), std::vector<std::string>{},
                                         std::move(*loop));
        if (first)
            core->add_service(std::move(first));
        auto recording = std::make_unique<RecordingService>();
        recorder = recording.get();
        core->add_service(std::move(recording));
    }
    ~Shell() {
        // Windows go before the backend's message window.
        core.reset();
        pump();
    }

    std::shared_ptr<Win32Window> open(const WindowConfig& config) {
        auto created = core->create_window(config);
        if (!created)
            throw std::runtime_error(created.error().message);
        pump();
        return std::static_pointer_cast<Win32Window>(*created);
    }
};

} // namespace win32

// Readable sizes and positions in failure messages.
inline void PrintTo(const PhysicalSize& size, std::ostream* out) {
    *out << size.width << "x" << size.height;
}
inline void PrintTo(const PhysicalPosition& position, std::ostream* out) {
    *out << "(" << position.x << ", " << position.y << ")";
}

namespace win32 {

inline RECT window_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

inline RECT work_area(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
}

inline RECT monitor_area(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcMonitor;
}

inline constexpr const wchar_t* kDpiOption = L"--velmora-dpi=";

inline constexpr const wchar_t* kDesktopKey = L"Control Panel\\Desktop";

inline std::optional<DWORD> log_pixels() {
    DWORD value = 0, size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels", RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

inline bool set_log_pixels(std::optional<DWORD> dpi) {
    if (!dpi)
        return RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels") == ERROR_SUCCESS;
    DWORD value = *dpi;
    return RegSetKeyValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels", REG_DWORD, &value,
                           sizeof(value)) == ERROR_SUCCESS;
}

// Wine hands its windows to the X window manager by default, which maximizes and places them by
// its own rules (and, with none running, Wine waits seconds for each hidden window). Unmanaged,
// Wine manages them itself, as Windows does. The key means nothing to Windows.
inline void prefer_unmanaged_windows_under_wine() {
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        return;
    const wchar_t value[] = L"N";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Managed", REG_SZ, value,
                    sizeof(value));
}

// Runs this program again at `dpi`, with the same test selection; true when every case passed.
inline bool run_at(UINT dpi) {
    if (!set_log_pixels(dpi)) {
        std::fprintf(stderr, "cannot set the desktop's scaling\n");
        return false;
    }

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring command =
        L"\"" + std::wstring(argv[0]) + L"\" " + kDpiOption + std::to_wstring(dpi);
    for (int i = 1; i < argc; ++i)
        command += L" \"" + std::wstring(argv[i]) + L"\"";
    LocalFree(argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    std::fprintf(stderr, "--- at %u dpi\n", dpi);
    std::fflush(stderr);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "cannot start the copy at %u dpi (error %lu)\n", dpi, GetLastError());
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return status == 0;
}

// The test program's whole main.
inline int run_at_each_dpi(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    std::optional<UINT> dpi;
    for (int i = 0; i < argc; ++i) {
        std::wstring argument = argv[i];
        if (argument.rfind(kDpiOption, 0) == 0) {
            dpi = static_cast<UINT>(std::stoul(argument.substr(std::wcslen(kDpiOption))));
            continue;
        }
        arguments.emplace_back(argument.begin(), argument.end());
    }
    if (!dpi) {
        prefer_unmanaged_windows_under_wine();
        auto before = log_pixels();
        bool passed = run_at(96);
        passed = run_at(144) && passed;
        set_log_pixels(before);
        return passed ? 0 : 1;
    }
    velmora::shell::win32::make_process_dpi_aware();
    g_dpi = *dpi;
    if (GetDpiForSystem() != g_dpi) {
        std::fprintf(stderr, "the system runs at %u dpi, not %u\n", GetDpiForSystem(), g_dpi);
        return 1;
    }
    // The windows are built at their full size: 1360 by 860 logical pixels must fit at 150 %.
    if (GetSystemMetrics(SM_CXSCREEN) < 2400 || GetSystemMetrics(SM_CYSCREEN) < 1500) {
        std::fprintf(stderr,
                     "the screen (%dx%d) is too small for these tests: 2400x1500 at least\n",
                     GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
        return 1;
    }
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    int count = static_cast<int>(pointers.size());
    testing::InitGoogleTest(&count, pointers.data());
    return RUN_ALL_TESTS();
}

} // namespace win32
} // namespace velmora::shell
