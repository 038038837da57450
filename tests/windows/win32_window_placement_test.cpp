// The placement of real Win32 windows through the portable placement service, between runs.

#include "placement/placement_file.hpp"
#include "placement/placement_service.hpp"
#include "win32_window_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velmora::shell::win32 {
namespace {

// Gives each test its own folder for the saved placements. The object outlives the calls to
// run_once, so what one run writes is there for the next run to read, and it is deleted when the
// test ends.
class PlacementFolder {
  public:
    PlacementFolder() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        // The process id keeps the two scaling copies of this program apart, and the counter keeps
        // the tests within one copy apart: the first folder of process 4242 ends in 4242-1, the
        // second in 4242-2.
        m_path = std::filesystem::path(base) /
                 ("velmora-placement-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(++s_count));
        // Process ids are reused, so a folder of the same name may be left from an earlier
        // process. It is removed but not created here: a test that wants a file in place before
        // the first run has to create the folder itself.
        std::filesystem::remove_all(m_path);
    }
    ~PlacementFolder() {
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error, which would end
        // the program from inside a destructor.
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }
    placement::FolderResolver resolver() const {
        // The path is captured by value, so the resolver does not depend on this object's
        // lifetime.
        return [path = m_path]() -> Result<std::filesystem::path> { return path; };
    }
    std::string text() const {
        // A file that cannot be opened reads as an empty string, so the tests print this text when
        // parsing fails.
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
            // The downcast holds because Shell builds its core on the Win32 backend.
            opened.push_back(std::static_pointer_cast<Win32Window>(window));
        }
        // This runs inside the setup callback, so a test that needs queued messages handled has to
        // pump them itself. A failed ASSERT in it returns from the test's lambda only, and the
        // exit below is still requested.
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
    // Sizes are scaled and positions are raw physical pixels: at 144 dpi this is 1500 by 1050,
    // still at (120, 90).
    const PhysicalSize size{scaled(1000), scaled(700)};
    run_once(folder, {main_window(), experience_window()},
             [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
                 ASSERT_TRUE(windows[0]->set_position(where));
                 ASSERT_TRUE(windows[0]->set_size(size));
                 pump();
                 ASSERT_TRUE(windows[1]->set_position({300, 200}));
                 pump();
             });
    // Read only after run_once has returned, when the core has finished and its windows are gone.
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
    // This window was moved but never resized, so its configured logical size is expected in
    // physical pixels: 1920 by 1350 at 144 dpi.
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

// Logoff, restart and shutdown end the process without the orderly exit: the placements are
// written when the system asks whether the session may end, and again when it does end.
TEST(Win32Placement, TheSessionsEndWritesThePlacementsAtOnce) {
    PlacementFolder folder;
    run_once(folder, {main_window()}, [&](std::vector<std::shared_ptr<Win32Window>>& windows) {
        const HWND window = windows[0]->handle();
        ASSERT_TRUE(windows[0]->set_position({140, 110}));
        // Sent from the window's own thread, the message is handled before SendMessageW returns.
        // The file is read before run_once requests the exit, so the orderly exit cannot have
        // written it.
        EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
        auto asked = placement::parse_placement_file(folder.text());
        ASSERT_TRUE(asked) << folder.text();
        EXPECT_EQ(asked->at("main").x, 140);
        EXPECT_EQ(asked->at("main").y, 110);

        // A second position tells the two writes apart: if only the query had written the file, x
        // would still be 140.
        ASSERT_TRUE(windows[0]->set_position({160, 130}));
        EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF), 0);
        auto ended = placement::parse_placement_file(folder.text());
        ASSERT_TRUE(ended) << folder.text();
        EXPECT_EQ(ended->at("main").x, 160);
        EXPECT_EQ(ended->at("main").y, 130);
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
        // The window is left maximized, so the run ends in the state to be saved.
        ASSERT_TRUE(pump_until([&] { return *windows[0]->is_maximized(); }));
        pump();
    });
    auto saved = placement::parse_placement_file(folder.text());
    ASSERT_TRUE(saved) << folder.text();
    const auto& main = saved->at("main");
    EXPECT_TRUE(main.maximized);
    // The size saved for a maximized window is its normal one, and prev_x and prev_y hold its
    // normal position.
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
            // Unmaximizing in the new run has to lead back to the first run's normal place, which
            // this run knows only from the file.
            EXPECT_EQ(*windows[0]->inner_size(), size);
            EXPECT_EQ(*windows[0]->outer_position(), where);
        },
        &recorder);
}

// What a window of the program looked like at the moment it was first about to be shown.
struct FirstShow {
    bool seen = false;
    RECT outer{};
    // Client coordinates start at zero, so right and bottom are the width and height.
    RECT client{};
};
FirstShow g_first_show;

LRESULT CALLBACK watch_first_show(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    wchar_t name[32] = {};
    // A WH_CALLWNDPROC hook runs before the window procedure gets the message, so the rectangles
    // are taken while the window is still hidden. A nonzero wParam means showing, and the seen
    // flag keeps later shows from overwriting the first.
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
        // The inner scope closes the stream, so the whole file is on disk before the run reads it.
        // Its size differs from the configured 1360 by 860, so a match can only come from the
        // file.
        std::ofstream out(folder.path() / ".window-state.json", std::ios::binary);
        out << R"({"main": {"width": )" << scaled(1000) << R"(, "height": )" << scaled(680)
            << R"(, "x": 140, "y": 110, "prev_x": 0, "prev_y": 0, "maximized": false,
                "visible": true, "decorated": false, "fullscreen": false}})";
    }
    g_first_show = {};
    // The hook covers this thread only, which is the one run_once opens the windows on.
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
} // namespace velmora::shell::win32

int wmain(int argc, wchar_t** argv) {
    return velmora::shell::win32::run_at_each_dpi(argc, argv);
}
