// The Win32 windows and event loop, driven through the portable shell with the fake web view.
//
// Every case runs at 96 and at 144 dpi: the program starts itself once per scaling with the
// user's LogPixels registry value set to it (the value Wine and Windows read when a process
// starts), and the copies' results decide the exit status.

#include "placement/placement_file.hpp"
#include "placement/placement_service.hpp"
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
#include <string>
#include <thread>
#include <vector>

namespace velmora::shell {
namespace win32 {
namespace {

// The scaling this copy runs at; set from the command line.
UINT g_dpi = USER_DEFAULT_SCREEN_DPI;

uint32_t scaled(double logical) {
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

void pump() {
    int rounds = 0;
    pump_until([&] { return ++rounds > 3; });
}

struct Recorded {
    std::string label;
    WindowEventKind kind;
    PhysicalSize size;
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
        events.push_back({window.label(), event.kind, event.size});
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

WindowConfig main_window() {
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

WindowConfig experience_window(const std::string& id = "0123456789abcdef0123456789abcdef0123") {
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
    std::shared_ptr<AppCore> core;

    explicit Shell(std::unique_ptr<Service> first = nullptr) {
        auto factory = std::make_unique<FakeWebViewFactory>();
        views = factory.get();
        auto backend = Win32Backend::create(std::move(factory), nullptr);
        if (!backend)
            throw std::runtime_error(backend.error().message);
        core = std::make_shared<AppCore>(config::AppConfiguration{}, std::vector<std::string>{},
                                         std::move(*backend));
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

} // namespace
} // namespace win32

// Readable sizes and positions in failure messages.
void PrintTo(const PhysicalSize& size, std::ostream* out) {
    *out << size.width << "x" << size.height;
}
void PrintTo(const PhysicalPosition& position, std::ostream* out) {
    *out << "(" << position.x << ", " << position.y << ")";
}

namespace win32 {
namespace {

RECT window_rect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

RECT work_area(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcWork;
}

RECT monitor_area(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
    return info.rcMonitor;
}

// --- sizes in logical pixels, scaled for the window's monitor ---

TEST(Win32WindowSize, InnerSizeIsTheLogicalSizeScaledAndTheFrameComesOnTop) {
    struct Case {
        WindowConfig config;
        bool client_is_whole_window;
        PhysicalSize minimum;
    };
    const Case cases[] = {
        {main_window(), true, {scaled(960), scaled(640)}},
        {experience_window(), false, {0, 0}},
    };
    Shell shell;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.config.label);
        auto window = shell.open(entry.config);
        EXPECT_EQ(GetDpiForWindow(window->handle()), g_dpi);
        EXPECT_DOUBLE_EQ(*window->scale_factor(), g_dpi / 96.0);
        EXPECT_EQ(*window->inner_size(), (PhysicalSize{scaled(entry.config.inner_size.width),
                                                       scaled(entry.config.inner_size.height)}));
        EXPECT_EQ(*window->min_inner_size(), entry.minimum);
        RECT outer = window_rect(window->handle());
        PhysicalSize outer_size{static_cast<uint32_t>(outer.right - outer.left),
                                static_cast<uint32_t>(outer.bottom - outer.top)};
        if (entry.client_is_whole_window) {
            EXPECT_EQ(outer_size, *window->inner_size());
        } else {
            // The system's caption stands above the client area.
            EXPECT_GT(outer_size.height, window->inner_size()->height);
            EXPECT_GE(outer_size.width, window->inner_size()->width);
        }
        EXPECT_EQ(*window->is_decorated(), entry.config.decorations);
        // Every window keeps the caption styles, so the system still minimizes and maximizes it.
        auto style = GetWindowLongPtrW(window->handle(), GWL_STYLE);
        EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    }
}

TEST(Win32WindowSize, NeverSmallerThanItsMinimumWhateverItIsAsked) {
    Shell shell;
    auto main = shell.open(main_window());
    auto experience = shell.open(experience_window());
    ASSERT_TRUE(main->set_size({100, 80}));
    EXPECT_EQ(*main->inner_size(), (PhysicalSize{scaled(960), scaled(640)}));
    ASSERT_TRUE(main->set_size({scaled(1000), scaled(700)}));
    EXPECT_EQ(*main->inner_size(), (PhysicalSize{scaled(1000), scaled(700)}));
    // The same request through the system's own sizing path.
    SendMessageW(main->handle(), WM_SIZING, WMSZ_BOTTOMRIGHT, 0);
    MINMAXINFO limits{};
    SendMessageW(main->handle(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    EXPECT_EQ(limits.ptMinTrackSize.x, static_cast<LONG>(scaled(960)));
    EXPECT_EQ(limits.ptMinTrackSize.y, static_cast<LONG>(scaled(640)));
    // A window without a minimum takes a small size as asked.
    ASSERT_TRUE(experience->set_size({400, 300}));
    EXPECT_EQ(*experience->inner_size(), (PhysicalSize{400, 300}));
}

TEST(Win32WindowSize, ScalingChangeAppliesTheSuggestedRectangleAndIsReported) {
    Shell shell;
    auto window = shell.open(main_window());
    RECT suggested{40, 30, 40 + 1500, 30 + 1000};
    UINT new_dpi = g_dpi == 96 ? 144 : 96;
    SendMessageW(window->handle(), WM_DPICHANGED, MAKEWPARAM(new_dpi, new_dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    RECT now = window_rect(window->handle());
    EXPECT_EQ(now.left, 40);
    EXPECT_EQ(now.top, 30);
    EXPECT_EQ(now.right - now.left, 1500);
    EXPECT_EQ(now.bottom - now.top, 1000);
    ASSERT_EQ(shell.recorder->count(WindowEventKind::ScaleFactorChanged), 1u);
}

// --- states and their events ---

TEST(Win32WindowState, MaximizeAndRestoreAreReportedAsResizesAndStateChanges) {
    Shell shell;
    auto window = shell.open(main_window());
    ASSERT_TRUE(*window->is_visible());
    const PhysicalSize normal = *window->inner_size();
    shell.recorder->events.clear();

    ASSERT_TRUE(window->maximize());
    ASSERT_TRUE(pump_until([&] { return *window->is_maximized(); }));
    pump();
    EXPECT_GE(shell.recorder->count(WindowEventKind::Resized), 1u);
    EXPECT_GE(shell.recorder->count(WindowEventKind::StateChanged), 1u);
    // The frameless window hangs over the monitor's edge by its frame; the page sees exactly the
    // work area.
    RECT work = work_area(window->handle());
    EXPECT_EQ(*window->inner_size(), (PhysicalSize{static_cast<uint32_t>(work.right - work.left),
                                                   static_cast<uint32_t>(work.bottom - work.top)}));
    POINT origin{0, 0};
    ClientToScreen(window->handle(), &origin);
    EXPECT_EQ(origin.x, work.left);
    EXPECT_EQ(origin.y, work.top);

    shell.recorder->events.clear();
    ASSERT_TRUE(window->unmaximize());
    ASSERT_TRUE(pump_until([&] { return !*window->is_maximized(); }));
    pump();
    EXPECT_GE(shell.recorder->count(WindowEventKind::Resized), 1u);
    EXPECT_GE(shell.recorder->count(WindowEventKind::StateChanged), 1u);
    EXPECT_EQ(*window->inner_size(), normal);
}

TEST(Win32WindowState, MinimizingReportsTheStateButNoEmptySize) {
    Shell shell;
    auto window = shell.open(main_window());
    auto view = shell.views->record("main");
    shell.recorder->events.clear();
    ASSERT_TRUE(window->minimize());
    ASSERT_TRUE(pump_until([&] { return *window->is_minimized(); }));
    pump();
    EXPECT_GE(shell.recorder->count(WindowEventKind::StateChanged), 1u);
    for (const auto& event : shell.recorder->events) {
        EXPECT_NE(event.kind, WindowEventKind::Moved) << "a minimized window's place is no place";
        if (event.kind == WindowEventKind::Resized) {
            EXPECT_GT(event.size.width, 0u);
        }
    }
    EXPECT_FALSE(view->visible);
    ASSERT_TRUE(window->unminimize());
    ASSERT_TRUE(pump_until([&] { return !*window->is_minimized(); }));
    EXPECT_TRUE(view->visible);
}

TEST(Win32WindowState, FullScreenCoversTheMonitorAndGivesBackTheWindow) {
    Shell shell;
    for (const auto& config : {main_window(), experience_window()}) {
        SCOPED_TRACE(config.label);
        auto window = shell.open(config);
        ASSERT_TRUE(window->set_position({50, 60}));
        RECT before = window_rect(window->handle());
        PhysicalSize inner_before = *window->inner_size();
        ASSERT_TRUE(window->set_fullscreen(true));
        pump();
        EXPECT_TRUE(*window->is_fullscreen());
        RECT screen = monitor_area(window->handle());
        RECT now = window_rect(window->handle());
        EXPECT_TRUE(EqualRect(&now, &screen));
        EXPECT_EQ(*window->inner_size(),
                  (PhysicalSize{static_cast<uint32_t>(screen.right - screen.left),
                                static_cast<uint32_t>(screen.bottom - screen.top)}));
        ASSERT_TRUE(window->set_fullscreen(false));
        pump();
        EXPECT_FALSE(*window->is_fullscreen());
        now = window_rect(window->handle());
        EXPECT_TRUE(EqualRect(&now, &before));
        EXPECT_EQ(*window->inner_size(), inner_before);
        EXPECT_EQ(*window->is_decorated(), config.decorations);
    }
}

TEST(Win32WindowState, FramelessWindowIsResizedByItsEdgesUnlessMaximized) {
    Shell shell;
    auto window = shell.open(main_window());
    RECT rect = window_rect(window->handle());
    auto hit = [&](LONG x, LONG y) {
        return SendMessageW(window->handle(), WM_NCHITTEST, 0, MAKELPARAM(x, y));
    };
    const LONG mid_x = (rect.left + rect.right) / 2, mid_y = (rect.top + rect.bottom) / 2;
    struct Case {
        LONG x, y;
        LRESULT expected;
    } cases[] = {
        {rect.left, rect.top, HTTOPLEFT},
        {rect.right - 1, rect.top, HTTOPRIGHT},
        {rect.left, rect.bottom - 1, HTBOTTOMLEFT},
        {rect.right - 1, rect.bottom - 1, HTBOTTOMRIGHT},
        {mid_x, rect.top, HTTOP},
        {mid_x, rect.bottom - 1, HTBOTTOM},
        {rect.left, mid_y, HTLEFT},
        {rect.right - 1, mid_y, HTRIGHT},
        {mid_x, mid_y, HTCLIENT},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(hit(entry.x, entry.y), entry.expected) << entry.x << "," << entry.y;
    ASSERT_TRUE(window->maximize());
    ASSERT_TRUE(pump_until([&] { return *window->is_maximized(); }));
    rect = window_rect(window->handle());
    RECT work = work_area(window->handle());
    EXPECT_EQ(hit(work.left, work.top), HTCLIENT);
}

// --- the web view inside ---

TEST(Win32WindowView, ViewLoadsTheAddressWithTheScriptsAndFollowsTheClientArea) {
    Shell shell;
    auto window = shell.open(main_window());
    auto view = shell.views->record("main");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->parent, window->handle());
    EXPECT_EQ(view->navigations, std::vector<std::string>{"https://learn.dunel.example/auth"});
    EXPECT_EQ(view->spec.initialization_scripts, main_window().initialization_scripts);
    ASSERT_TRUE(view->bounds);
    ASSERT_TRUE(window->set_size({scaled(1100), scaled(700)}));
    RECT client{};
    GetClientRect(window->handle(), &client);
    EXPECT_TRUE(EqualRect(&*view->bounds, &client));
    EXPECT_EQ(view->bounds->right, static_cast<LONG>(scaled(1100)));

    window->deliver_event(7, "window:maximized", "true");
    ASSERT_EQ(view->events.size(), 1u);
    EXPECT_EQ(view->events[0].handler, 7u);
    EXPECT_EQ(view->events[0].event, "window:maximized");
    EXPECT_EQ(view->events[0].payload_json, "true");
}

TEST(Win32WindowView, AViewThatCannotStartLeavesNoWindowBehind) {
    Shell shell;
    shell.views->fail_next("Could not find the WebView2 Runtime.");
    auto created = shell.core->create_window(main_window());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "Could not find the WebView2 Runtime.");
    EXPECT_EQ(shell.core->window_count(), 0u);
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, L"velmora.window", L"velmora"), nullptr);
    // The label is free again.
    EXPECT_TRUE(shell.core->create_window(main_window()));
}

TEST(Win32WindowView, ClosingTheWindowClosesItsViewFirst) {
    Shell shell;
    auto window = shell.open(experience_window());
    auto view = shell.views->record(window->label());
    EXPECT_FALSE(view->closed);
    ASSERT_TRUE(window->close());
    EXPECT_TRUE(view->closed);
    EXPECT_EQ(view->client, nullptr);
    EXPECT_FALSE(window->inner_size());
    EXPECT_EQ(shell.core->window_count(), 0u);
}

// --- the event loop ---

TEST(Win32Loop, JobsFromAnyThreadRunOnTheMainThreadInOrderAndQuitGivesTheStatus) {
    Shell shell;
    Backend& backend = shell.core->backend();
    constexpr int kThreads = 4, kJobs = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> off_main{0};
    int ran = 0;
    int status = backend.run([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kJobs; ++i)
                    backend.post_to_main([&, t, i] {
                        if (!backend.on_main_thread())
                            ++off_main;
                        seen[t].push_back(i);
                        if (++ran == kThreads * kJobs)
                            std::thread([&] { backend.quit(7); }).join();
                    });
            });
        for (auto& thread : threads)
            thread.join();
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(off_main.load(), 0);
    for (const auto& jobs : seen) {
        ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i)
            ASSERT_EQ(jobs[i], i);
    }
}

TEST(Win32Loop, TimersRunOnceInTheirOrderAndACancelledOneNever) {
    Shell shell;
    Backend& backend = shell.core->backend();
    std::vector<std::string> ran;
    Backend::TimerId early = 0;
    int status = backend.run([&] {
        auto cancelled =
            backend.start_timer(std::chrono::milliseconds(30), [&] { ran.push_back("cancelled"); });
        backend.start_timer(std::chrono::milliseconds(120), [&] {
            ran.push_back("late");
            backend.quit(3);
        });
        early = backend.start_timer(std::chrono::milliseconds(10), [&] {
            ran.push_back("early");
            // A timer that is running or has run is no longer pending: cancelling it is ignored.
            backend.cancel_timer(early);
        });
        backend.cancel_timer(cancelled);
    });
    EXPECT_EQ(status, 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
}

// --- closing ---

TEST(Win32Closing, ClosingTheMainWindowKeepsTheProgramWhileAnExperienceIsOpen) {
    Shell shell;
    std::vector<std::string> open_after_main_closed;
    shell.core->set_setup([&](AppHandle& app) -> Result<void> {
        VELMORA_TRY(auto main, app.create_window(main_window()));
        VELMORA_TRY(app.create_window(experience_window()));
        HWND main_handle = std::static_pointer_cast<Win32Window>(main)->handle();
        // The system's close of the main window, as Alt+F4 sends it.
        PostMessageW(main_handle, WM_CLOSE, 0, 0);
        app.start_timer(std::chrono::milliseconds(50), [&](AppHandle& later) {
            for (const auto* label : {"main", "experience-0123456789abcdef0123456789abcdef0123"})
                if (later.get_window(label))
                    open_after_main_closed.push_back(label);
            auto experience = later.get_window("experience-0123456789abcdef0123456789abcdef0123");
            if (experience)
                PostMessageW(std::static_pointer_cast<Win32Window>(experience)->handle(), WM_CLOSE,
                             0, 0);
        });
        return success();
    });
    EXPECT_EQ(shell.core->run(), 0);
    EXPECT_EQ(open_after_main_closed,
              std::vector<std::string>{"experience-0123456789abcdef0123456789abcdef0123"});
    EXPECT_EQ(shell.recorder->exits, 1);
    EXPECT_EQ(shell.recorder->count(WindowEventKind::CloseRequested), 2u);
    EXPECT_EQ(shell.recorder->count(WindowEventKind::Destroyed), 2u);
}

TEST(Win32Closing, AnExitRequestFromAnyThreadEndsWithEveryWindowStillOpen) {
    Shell shell;
    std::thread worker;
    shell.core->set_setup([&](AppHandle& app) -> Result<void> {
        VELMORA_TRY(app.create_window(main_window()));
        VELMORA_TRY(app.create_window(experience_window()));
        worker = std::thread([app] { app.exit(0); });
        return success();
    });
    EXPECT_EQ(shell.core->run(), 0);
    worker.join();
    EXPECT_EQ(shell.recorder->exits, 1);
    EXPECT_EQ(shell.core->window_count(), 2u);
    EXPECT_EQ(shell.recorder->count(WindowEventKind::Destroyed), 0u);
}

TEST(Win32Closing, AFailedSetupEndsTheProgramWithoutAWindow) {
    Shell shell;
    shell.core->set_setup([&](AppHandle& app) -> Result<void> {
        shell.views->fail_next("the web view runtime is missing");
        VELMORA_TRY(app.create_window(main_window()));
        return success();
    });
    EXPECT_EQ(shell.core->run(), 1);
    EXPECT_EQ(shell.core->window_count(), 0u);
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, L"velmora.window", nullptr), nullptr);
}

// --- placement through the portable service, with real windows ---

class PlacementFolder {
  public:
    PlacementFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        m_path = std::filesystem::path(base) /
                 ("velmora-placement-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(++s_count));
        std::filesystem::remove_all(m_path);
    }
    ~PlacementFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    placement::FolderResolver resolver() const {
        return [path = m_path]() -> Result<std::filesystem::path> { return path; };
    }
    std::string text() const {
        std::ifstream in(m_path / ".window-state.json", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    static inline int s_count = 0;
    std::filesystem::path m_path;
};

// One run of the program: the placement service, then `during` on the opened windows, then an
// orderly exit.
template <class During>
void run_once(const PlacementFolder& folder, const std::vector<WindowConfig>& windows,
              During during, RecordingService** recorder_out = nullptr) {
    Shell shell(std::make_unique<placement::PlacementService>(folder.resolver()));
    shell.core->set_setup([&](AppHandle& app) -> Result<void> {
        std::vector<std::shared_ptr<Win32Window>> opened;
        for (const auto& config : windows) {
            VELMORA_TRY(auto window, app.create_window(config));
            opened.push_back(std::static_pointer_cast<Win32Window>(window));
        }
        during(opened);
        app.exit(0);
        return success();
    });
    ASSERT_EQ(shell.core->run(), 0);
    if (recorder_out)
        *recorder_out = shell.recorder;
}

TEST(Win32Placement, ARunsPlacementComesBackInTheNextRun) {
    PlacementFolder folder;
    const PhysicalPosition where{120, 90};
    const PhysicalSize size{scaled(1000), scaled(700)};
    run_once(folder, {main_window(), experience_window()},
             [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
                 ASSERT_TRUE(windows[0]->set_position(where));
                 ASSERT_TRUE(windows[0]->set_size(size));
                 pump();
                 ASSERT_TRUE(windows[1]->set_position({300, 200}));
                 pump();
             });
    auto saved = placement::parse_placement_file(folder.text());
    ASSERT_TRUE(saved) << folder.text();
    ASSERT_EQ(saved->count("main"), 1u);
    const auto& main = saved->at("main");
    EXPECT_EQ(main.width, size.width);
    EXPECT_EQ(main.height, size.height);
    EXPECT_EQ(main.x, where.x);
    EXPECT_EQ(main.y, where.y);
    EXPECT_FALSE(main.maximized);
    EXPECT_TRUE(main.visible);
    EXPECT_FALSE(main.decorated);
    const auto& experience = saved->at(experience_window().label);
    EXPECT_EQ(experience.width, scaled(1280));
    EXPECT_EQ(experience.height, scaled(900));
    EXPECT_TRUE(experience.decorated);
    EXPECT_EQ(experience.x, 300);

    // The next run: placed before it is shown, as it was.
    run_once(folder, {main_window()}, [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
        EXPECT_EQ(*windows[0]->outer_position(), where);
        EXPECT_EQ(*windows[0]->inner_size(), size);
        EXPECT_TRUE(*windows[0]->is_visible());
    });
}

TEST(Win32Placement, AMaximizedWindowComesBackMaximizedOverItsNormalPlace) {
    PlacementFolder folder;
    const PhysicalPosition where{80, 70};
    const PhysicalSize size{scaled(1100), scaled(720)};
    run_once(folder, {main_window()}, [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
        ASSERT_TRUE(windows[0]->set_position(where));
        ASSERT_TRUE(windows[0]->set_size(size));
        pump();
        ASSERT_TRUE(windows[0]->maximize());
        ASSERT_TRUE(pump_until([&] { return *windows[0]->is_maximized(); }));
        pump();
    });
    auto saved = placement::parse_placement_file(folder.text());
    ASSERT_TRUE(saved) << folder.text();
    const auto& main = saved->at("main");
    EXPECT_TRUE(main.maximized);
    EXPECT_EQ(main.width, size.width);
    EXPECT_EQ(main.height, size.height);
    EXPECT_EQ(main.prev_x, where.x);
    EXPECT_EQ(main.prev_y, where.y);

    RecordingService* recorder = nullptr;
    run_once(
        folder, {main_window()},
        [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
            EXPECT_TRUE(*windows[0]->is_maximized());
            EXPECT_TRUE(*windows[0]->is_visible());
            ASSERT_TRUE(windows[0]->unmaximize());
            ASSERT_TRUE(pump_until([&] { return !*windows[0]->is_maximized(); }));
            EXPECT_EQ(*windows[0]->inner_size(), size);
            EXPECT_EQ(*windows[0]->outer_position(), where);
        },
        &recorder);
}

// What a window of the program looked like at the moment it was first about to be shown.
struct FirstShow {
    bool seen = false;
    RECT outer{};
    RECT client{};
};
FirstShow g_first_show;

LRESULT CALLBACK watch_first_show(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    wchar_t name[32] = {};
    if (code == HC_ACTION && call->message == WM_SHOWWINDOW && call->wParam && !g_first_show.seen &&
        GetClassNameW(call->hwnd, name, 32) && std::wstring(name) == L"velmora.window") {
        g_first_show.seen = true;
        GetWindowRect(call->hwnd, &g_first_show.outer);
        GetClientRect(call->hwnd, &g_first_show.client);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

TEST(Win32Placement, TheSavedPlacementIsAppliedBeforeTheWindowIsShown) {
    PlacementFolder folder;
    std::filesystem::create_directories(folder.path());
    {
        std::ofstream out(folder.path() / ".window-state.json", std::ios::binary);
        out << R"({"main": {"width": )" << scaled(1000) << R"(, "height": )" << scaled(680)
            << R"(, "x": 140, "y": 110, "prev_x": 0, "prev_y": 0, "maximized": false,
                "visible": true, "decorated": false, "fullscreen": false}})";
    }
    g_first_show = {};
    HHOOK hook =
        SetWindowsHookExW(WH_CALLWNDPROC, &watch_first_show, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    run_once(folder, {main_window()}, [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
        EXPECT_TRUE(*windows[0]->is_visible());
    });
    UnhookWindowsHookEx(hook);
    ASSERT_TRUE(g_first_show.seen);
    EXPECT_EQ(g_first_show.outer.left, 140);
    EXPECT_EQ(g_first_show.outer.top, 110);
    EXPECT_EQ(g_first_show.client.right, static_cast<LONG>(scaled(1000)));
    EXPECT_EQ(g_first_show.client.bottom, static_cast<LONG>(scaled(680)));
}

} // namespace
} // namespace win32
} // namespace velmora::shell

namespace {

constexpr const wchar_t* kDpiOption = L"--velmora-dpi=";

constexpr const wchar_t* kDesktopKey = L"Control Panel\\Desktop";

std::optional<DWORD> log_pixels() {
    DWORD value = 0, size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels", RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

bool set_log_pixels(std::optional<DWORD> dpi) {
    if (!dpi)
        return RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels") == ERROR_SUCCESS;
    DWORD value = *dpi;
    return RegSetKeyValueW(HKEY_CURRENT_USER, kDesktopKey, L"LogPixels", REG_DWORD, &value,
                           sizeof(value)) == ERROR_SUCCESS;
}

// Wine hands its windows to the X window manager by default, which maximizes and places them by
// its own rules (and, with none running, Wine waits seconds for each hidden window). Unmanaged,
// Wine manages them itself, as Windows does. The key means nothing to Windows.
void prefer_unmanaged_windows_under_wine() {
    if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        return;
    const wchar_t value[] = L"N";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Managed", REG_SZ, value,
                    sizeof(value));
}

// Runs this program again at `dpi`, with the same test selection; true when every case passed.
bool run_at(UINT dpi) {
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

} // namespace

int wmain(int argc, wchar_t** argv) {
    using velmora::shell::win32::g_dpi;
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
