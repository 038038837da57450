// The Win32 windows and event loop, driven through the portable shell with the fake web view.

#include "win32_window_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::shell::win32 {
namespace {

// --- sizes in logical pixels, scaled for the window's monitor ---

TEST(Win32WindowSize, InnerSizeIsTheLogicalSizeScaledAndTheFrameComesOnTop) {
    // Each row pairs a window with what its frame does to its size. In the first the client area
    // is the whole window, so outer and inner size must match. In the second a minimum of {0, 0}
    // stands for having none.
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
        // 96 DPI is the scale of 1.0, so a monitor at 144 DPI must report 1.5. Both operands are
        // exact here, which lets the factor be compared as a double.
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
            // The height must grow strictly because of the caption, but the width need only be no
            // smaller, so side borders that add nothing are accepted.
            EXPECT_GE(outer_size.width, window->inner_size()->width);
        }
        EXPECT_EQ(*window->is_decorated(), entry.config.decorations);
        // Every window keeps the caption styles, so the system still minimizes and maximizes it.
        auto style = GetWindowLongPtrW(window->handle(), GWL_STYLE);
        // The style constant is a mask of several bits. Comparing the masked value with the whole
        // mask demands all of them, where a plain non-zero check would pass with a single one
        // left.
        EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    }
}

TEST(Win32WindowSize, EveryWindowCarriesTheProgramsIcon) {
    // A null module name means the running executable. LoadIconW hands out a shared handle, the
    // same one for repeated loads of a resource, so handles can be compared directly and none is
    // destroyed here.
    HICON program_icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512));
    ASSERT_NE(program_icon, nullptr) << "the test program carries the program's resources";
    Shell shell;
    for (const auto& config : {main_window(), experience_window()}) {
        auto window = shell.open(config);
        // The icon is read from the window class and not from the window, so what is checked is
        // how the class was registered.
        EXPECT_EQ(reinterpret_cast<HICON>(GetClassLongPtrW(window->handle(), GCLP_HICON)),
                  program_icon)
            << config.label;
    }
}

TEST(Win32WindowSize, NeverSmallerThanItsMinimumWhateverItIsAsked) {
    Shell shell;
    auto main = shell.open(main_window());
    auto experience = shell.open(experience_window());
    // A request below the minimum still succeeds. It is raised to the minimum in both directions
    // instead of being refused.
    ASSERT_TRUE(main->set_size({100, 80}));
    EXPECT_EQ(*main->inner_size(), (PhysicalSize{scaled(960), scaled(640)}));
    // A size just above the minimum must come through unchanged, which shows that the limit is a
    // floor and not a fixed size.
    ASSERT_TRUE(main->set_size({scaled(1000), scaled(700)}));
    EXPECT_EQ(*main->inner_size(), (PhysicalSize{scaled(1000), scaled(700)}));
    // The same request through the system's own sizing path.
    SendMessageW(main->handle(), WM_SIZING, WMSZ_BOTTOMRIGHT, 0);
    // The structure starts zeroed, so the limits found in it afterwards were written while the
    // message was handled. Track sizes describe the outer window. They can equal the inner minimum
    // here because this window's client area fills it.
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
    // The new value must differ from the present one for the change to be real: 96 becomes 144,
    // and anything else becomes 96.
    UINT new_dpi = g_dpi == 96 ? 144 : 96;
    // The two halves of wParam carry the DPI of each axis, and lParam points at the suggested
    // outer rectangle. SendMessageW returns after the message is handled, so a rectangle on the
    // stack lives long enough. From 40,30 to 1540,1030 it must give a window of 1500 by 1000.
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
    // Opening the window may already have recorded events. Without clearing them, the counts below
    // could be met before anything is maximized.
    shell.recorder->events.clear();

    ASSERT_TRUE(window->maximize());
    ASSERT_TRUE(pump_until([&] { return *window->is_maximized(); }));
    pump();
    // At least one event is asked for, not an exact number, because one change of state may reach
    // the window as several system messages.
    EXPECT_GE(shell.recorder->count(WindowEventKind::Resized), 1u);
    EXPECT_GE(shell.recorder->count(WindowEventKind::StateChanged), 1u);
    // The frameless window hangs over the monitor's edge by its frame; the page sees exactly the
    // work area.
    RECT work = work_area(window->handle());
    EXPECT_EQ(*window->inner_size(), (PhysicalSize{static_cast<uint32_t>(work.right - work.left),
                                                   static_cast<uint32_t>(work.bottom - work.top)}));
    // A matching size alone would not show that the client area is in the right place, so its top
    // left corner is also converted to screen coordinates and compared with the work area.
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
    // Restoring must bring back the exact size noted before maximizing, with nothing gained or
    // lost to the frame on the way.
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
    // Windows reports a client area of 0 by 0 for a minimized window and parks it far off the
    // screen. Neither may reach the listeners as a real size or place. A resize event is tolerated
    // if it carries a usable width.
    for (const auto& event : shell.recorder->events) {
        EXPECT_NE(event.kind, WindowEventKind::Moved) << "a minimized window's place is no place";
        if (event.kind == WindowEventKind::Resized) {
            EXPECT_GT(event.size.width, 0u);
        }
    }
    // The view is hidden along with the minimized window and must be shown again on restore, or
    // the window would come back with no page in it.
    EXPECT_FALSE(view->visible);
    ASSERT_TRUE(window->unminimize());
    ASSERT_TRUE(pump_until([&] { return !*window->is_minimized(); }));
    EXPECT_TRUE(view->visible);
}

TEST(Win32WindowState, AMinimizedWindowAskedBackTakesTheForeground) {
    Shell shell;
    auto main = shell.open(main_window());
    auto experience = shell.open(experience_window());
    ASSERT_TRUE(main->minimize());
    ASSERT_TRUE(pump_until([&] { return *main->is_minimized(); }));
    shell.recorder->events.clear();
    // What the single-copy hand-over and a second launch of an experience ask of a window.
    ASSERT_TRUE(main->unminimize());
    ASSERT_TRUE(main->set_focus());
    ASSERT_TRUE(pump_until([&] { return GetForegroundWindow() == main->handle(); }));
    EXPECT_FALSE(*main->is_minimized());
    EXPECT_TRUE(*main->is_visible());
    // Both windows report to the same recorder, so the label has to be checked as well as the
    // kind. The flag in the event separates gaining the focus from losing it.
    bool focused = false;
    for (const auto& event : shell.recorder->events)
        focused = focused || (event.label == "main" && event.kind == WindowEventKind::Focused &&
                              event.focused);
    EXPECT_TRUE(focused);
    // Activating the native window is not enough for typing to reach the page, so the focus must
    // also be handed on to the view.
    EXPECT_GE(shell.views->record("main")->focus_count, 1);
}

TEST(Win32WindowState, FullScreenCoversTheMonitorAndGivesBackTheWindow) {
    Shell shell;
    for (const auto& config : {main_window(), experience_window()}) {
        SCOPED_TRACE(config.label);
        auto window = shell.open(config);
        // A known place away from the monitor's corner makes the return from full screen visible.
        // A window left at the monitor's origin would then fail the comparison with the rectangle
        // taken here.
        ASSERT_TRUE(window->set_position({50, 60}));
        RECT before = window_rect(window->handle());
        PhysicalSize inner_before = *window->inner_size();
        ASSERT_TRUE(window->set_fullscreen(true));
        pump();
        EXPECT_TRUE(*window->is_fullscreen());
        // Full screen is measured against the whole monitor, taskbar included, whereas a maximized
        // window is measured against the work area.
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
        // Entering full screen may drop the frame for a while, so the decoration is compared with
        // the configuration again after leaving it.
        EXPECT_EQ(*window->is_decorated(), config.decorations);
    }
}

TEST(Win32WindowState, FramelessWindowIsResizedByItsEdgesUnlessMaximized) {
    Shell shell;
    auto window = shell.open(main_window());
    RECT rect = window_rect(window->handle());
    // WM_NCHITTEST takes screen coordinates packed into lParam and answers with a hit code, so the
    // edges can be probed without moving the real pointer.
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
    // The same kind of corner that gave HTTOPLEFT before must now belong to the page, since a
    // maximized window is not to be resized by its edges.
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
    // No messages are pumped between this call and the comparison, so the view's bounds must
    // already be updated when set_size returns.
    ASSERT_TRUE(window->set_size({scaled(1100), scaled(700)}));
    RECT client{};
    GetClientRect(window->handle(), &client);
    EXPECT_TRUE(EqualRect(&*view->bounds, &client));
    EXPECT_EQ(view->bounds->right, static_cast<LONG>(scaled(1100)));

    // The handler number, the event name and the JSON text must arrive at the view exactly as
    // given here.
    window->deliver_event(7, "window:maximized", "true");
    ASSERT_EQ(view->events.size(), 1u);
    EXPECT_EQ(view->events[0].handler, 7u);
    EXPECT_EQ(view->events[0].event, "window:maximized");
    EXPECT_EQ(view->events[0].payload_json, "true");
}

// Builds a configuration whose site origin matches the address of the main window's page. The call
// to value() throws if the settings are rejected, which would end the test at once.
config::AppConfiguration site_configuration() {
    config::DeploymentSettings settings;
    settings.site_origin = "https://learn.dunel.example";
    settings.site_origin_www = "https://www.learn.dunel.example";
    settings.hosting_origin = "https://host.dunel.example";
    return config::make_app_configuration(settings, "2.0.1").value();
}

TEST(Win32WindowView, PageCallsReachTheGateAsTheirWindowsAndEventsComeBackThroughTheView) {
    Shell shell(nullptr, site_configuration());
    std::vector<std::string> served;
    // Notes each command that gets as far as the handler, together with the label of its window.
    // The request is answered with null, and returning true says that it was handled.
    shell.core->set_command_handler([&](AppHandle&, CommandRequest& request) {
        served.push_back(request.window->label() + " " + request.name);
        request.responder.resolve(nullptr);
        return true;
    });
    shell.open(main_window());
    auto view = shell.views->record("main");
    std::vector<std::string> answers;
    auto call = [&](const char* command, const char* origin, const char* args) {
        ASSERT_NE(view->client, nullptr);
        // The message holds a command, an origin and its arguments but no window. The "main" seen
        // by the handler must therefore come from the view that the call arrived through, not from
        // anything the page says about itself.
        view->client->on_page_call(PageMessage{command, origin, args},
                                   Responder([&](Result<nlohmann::json> outcome) {
                                       answers.push_back(outcome ? "ok" : outcome.error().message);
                                   }));
    };
    const char* site = "https://learn.dunel.example";
    call("window_minimize", site, "{}");
    // The same command from a foreign origin is answered with an error and must not reach the
    // handler, so the list of served commands still has one entry below.
    call("window_minimize", "https://elsewhere.example", "{}");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "ok");
    EXPECT_NE(answers[1], "ok");
    EXPECT_EQ(served, std::vector<std::string>{"main window_minimize"});

    // A listener of the page hears events through the view, until a new document replaces it.
    call("event_listen", site, R"({"event": "window:maximized", "handler": 5})");
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_EQ(answers[2], "ok");
    shell.core->emit("window:maximized", true);
    ASSERT_EQ(view->events.size(), 1u);
    EXPECT_EQ(view->events[0].handler, 5u);
    EXPECT_EQ(view->events[0].payload_json, "true");
    // A new document forgets the listeners of the old one. The second emit therefore adds nothing,
    // and the count stays at one.
    view->client->on_document_changed();
    shell.core->emit("window:maximized", false);
    EXPECT_EQ(view->events.size(), 1u);
}

TEST(Win32WindowView, AViewThatCannotStartLeavesNoWindowBehind) {
    Shell shell;
    // The failure applies to the next view alone, which is why the second creation at the end can
    // succeed.
    shell.views->fail_next("Could not find the WebView2 Runtime.");
    auto created = shell.core->create_window(main_window());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "Could not find the WebView2 Runtime.");
    EXPECT_EQ(shell.core->window_count(), 0u);
    // A null parent makes the search cover top-level windows. It looks for the native window
    // itself, which could outlive the failed creation even when the core no longer counts it.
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
    // With the client pointer cleared, a late call from the page has no way to reach the window
    // that is gone.
    EXPECT_EQ(view->client, nullptr);
    // After closing, the window object still exists but asking for its size gives an error instead
    // of a stale value.
    EXPECT_FALSE(window->inner_size());
    EXPECT_EQ(shell.core->window_count(), 0u);
}

// --- the event loop ---

TEST(Win32Loop, JobsFromAnyThreadRunOnTheMainThreadInOrderAndQuitGivesTheStatus) {
    Shell shell;
    Backend& backend = *shell.backend;
    constexpr int kThreads = 4, kJobs = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    // This counter is atomic because it would be raised on the wrong thread if the rule were
    // broken. The plain counter and lists beside it rely on the jobs running one at a time on the
    // main thread.
    std::atomic<int> off_main{0};
    int ran = 0;
    // The callback joins the posting threads while it occupies the main thread. Posting must
    // therefore queue the job and return; if it waited for the job to run, both sides would wait
    // forever.
    int status = backend.run([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kJobs; ++i)
                    backend.post_to_main([&, t, i] {
                        if (!backend.on_main_thread())
                            ++off_main;
                        seen[t].push_back(i);
                        // The last of the 4 * 2000 = 8000 jobs asks to quit from a fresh thread
                        // and waits for it. Quitting must work off the main thread without needing
                        // the main thread to respond.
                        if (++ran == kThreads * kJobs)
                            std::thread([&] { backend.quit(7); }).join();
                    });
            });
        for (auto& thread : threads)
            thread.join();
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(off_main.load(), 0);
    // Order is promised within each posting thread, so each list must read 0 to 1999. How the four
    // threads interleave is left open.
    for (const auto& jobs : seen) {
        ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kJobs));
        for (int i = 0; i < kJobs; ++i)
            ASSERT_EQ(jobs[i], i);
    }
}

TEST(Win32Loop, TimersRunOnceInTheirOrderAndACancelledOneNever) {
    Shell shell;
    Backend& backend = *shell.backend;
    std::vector<std::string> ran;
    // Declared outside the callback because the timer's own function reads it later, after
    // start_timer has returned and stored the number.
    Backend::TimerId early = 0;
    int status = backend.run([&] {
        // Due at 30 ms, between the other two. If cancelling failed, its entry would appear before
        // the loop is ended at 120 ms.
        auto cancelled =
            backend.start_timer(std::chrono::milliseconds(30), [&] { ran.push_back("cancelled"); });
        // Started before the 10 ms timer but due after it, so the expected list shows that timers
        // run by due time and not by the order of starting.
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
        // The shared window type has no native handle, so the pointer is cast to the Win32 class
        // to reach it.
        HWND main_handle = std::static_pointer_cast<Win32Window>(main)->handle();
        // The system's close of the main window, as Alt+F4 sends it.
        PostMessageW(main_handle, WM_CLOSE, 0, 0);
        // The close above is posted, not sent, so it waits in the queue until the loop runs. The
        // delay lets it be handled before the open windows are listed, and closing the experience
        // then lets the program end.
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
    // Two windows were closed, so each kind of event is expected twice, while the exit is reported
    // once for the whole program.
    EXPECT_EQ(shell.recorder->count(WindowEventKind::CloseRequested), 2u);
    EXPECT_EQ(shell.recorder->count(WindowEventKind::Destroyed), 2u);
}

TEST(Win32Closing, AnExitRequestFromAnyThreadEndsWithEveryWindowStillOpen) {
    Shell shell;
    std::thread worker;
    shell.core->set_setup([&](AppHandle& app) -> Result<void> {
        VELMORA_TRY(app.create_window(main_window()));
        VELMORA_TRY(app.create_window(experience_window()));
        // The handle is copied into the thread, which may still be running after the setup
        // function has returned. The thread object lives outside the setup so that it can be
        // joined once the loop has ended.
        worker = std::thread([app] { app.exit(0); });
        return success();
    });
    EXPECT_EQ(shell.core->run(), 0);
    worker.join();
    EXPECT_EQ(shell.recorder->exits, 1);
    // An exit request ends the loop without closing windows one by one: both are still counted and
    // neither has reported its destruction.
    EXPECT_EQ(shell.core->window_count(), 2u);
    EXPECT_EQ(shell.recorder->count(WindowEventKind::Destroyed), 0u);
}

TEST(Win32Closing, AFailedSetupEndsTheProgramWithoutAWindow) {
    Shell shell;
    shell.core->set_setup([&](AppHandle& app) -> Result<void> {
        // The error from creating the window leaves the setup function through VELMORA_TRY, and
        // the run then ends with status 1 instead of waiting in a loop with no window.
        shell.views->fail_next("the web view runtime is missing");
        VELMORA_TRY(app.create_window(main_window()));
        return success();
    });
    EXPECT_EQ(shell.core->run(), 1);
    EXPECT_EQ(shell.core->window_count(), 0u);
    // A null title matches a window of this class whatever it is called, so a leftover is found
    // even if its title was not yet set.
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, L"velmora.window", nullptr), nullptr);
}

} // namespace
} // namespace velmora::shell::win32

// The result of the run becomes the exit code of the process. Expected sizes above are worked out
// from g_dpi instead of fixed pixel counts, so the same cases hold at different scales.
int wmain(int argc, wchar_t** argv) {
    return velmora::shell::win32::run_at_each_dpi(argc, argv);
}
