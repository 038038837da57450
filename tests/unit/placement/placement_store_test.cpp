/*
 * Follows window placements through a PlacementStore: loaded from the file, applied to a window
 * when it opens, updated by events, read again at close or save, and written back. FakeWindow
 * keeps the requests and queries it gets, so tests can compare their order. The fixture builds the
 * store on first use, which is why a test writes its file before it touches store() and calls
 * restart() to load again. Windows in the fixture's map count as open for save. The last test
 * gives the store a thread check and expects window work from elsewhere to end the program.
 */
#include "placement/placement_store.hpp"

#include "fake_window.hpp"
#include "temp_folder.hpp"
#include "thread_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace velmora::placement {
namespace {

using shell::Monitor;
using shell::WindowEvent;
using shell::WindowEventKind;
using testing::FakeWindow;
using testing::read_file;
using testing::TempFolder;
using Requests = std::vector<std::string>;

// A move event carries a position alone; the empty braces leave the size at its default.
WindowEvent moved(int32_t x, int32_t y) {
    return {WindowEventKind::Moved, {}, {x, y}};
}
WindowEvent resized(uint32_t w, uint32_t h) {
    return {WindowEventKind::Resized, {w, h}, {}};
}
WindowEvent close_requested() {
    return {WindowEventKind::CloseRequested};
}

// A store over a throwaway folder, with windows that stay "open" while they are in `open`.
class PlacementStoreTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return m_temp.path() / kPlacementFileName; }

    // The call is qualified because this method hides the free function of the same name. A store
    // that is already loaded does not see the new file until restart().
    void write_file(const PlacementCache& cache) {
        testing::write_file(file(), serialize_placement_file(cache));
    }

    // Built and loaded on first use, so a test can put a file in place beforehand. Later calls
    // return the same store until restart() drops it.
    PlacementStore& store() {
        if (!m_store) {
            m_store = std::make_unique<PlacementStore>(
                [path = m_temp.path()]() -> Result<std::filesystem::path> { return path; });
            m_store->load();
        }
        return *m_store;
    }

    // Builds a fresh store that loads whatever is on disk now, as the next run would.
    PlacementStore& restart() {
        m_store.reset();
        // The windows of the earlier run are gone; left here, they would be read as open by the
        // next save.
        open.clear();
        return store();
    }

    // Enters the window in the map before telling the store. No event handler is attached, so what
    // the store does to this window is not reported back to it.
    std::shared_ptr<FakeWindow> create(const std::string& label) {
        auto window = std::make_shared<FakeWindow>(label);
        open[label] = window;
        store().on_window_created(*window);
        return window;
    }

    // A window whose own moves and resizes reach the store at once, as on a synchronous system.
    std::shared_ptr<FakeWindow> wired(const std::string& label) {
        auto window = std::make_shared<FakeWindow>(label);
        // Holds a raw pointer, because a shared one inside the window's own handler would keep it
        // alive forever. The caller still has to call on_window_created.
        window->on_event = [this, raw = window.get()](const WindowEvent& e) {
            store().on_window_event(*raw, e);
        };
        open[label] = window;
        return window;
    }

    WindowLookup lookup() {
        return [this](const std::string& label) -> std::shared_ptr<shell::Window> {
            auto it = open.find(label);
            return it == open.end() ? nullptr : it->second;
        };
    }

    void close(const std::string& label) {
        // CloseRequested comes first, while the window can still be read for its final state. Once
        // it is erased from the map, later saves keep the entry as it stands.
        store().on_window_event(*open.at(label), close_requested());
        store().on_window_event(*open.at(label), {WindowEventKind::Destroyed});
        open.erase(label);
    }

    WindowPlacement entry(const std::string& label) { return store().snapshot().at(label); }

    std::map<std::string, std::shared_ptr<FakeWindow>> open;

  private:
    TempFolder m_temp;
    // Declared below m_temp, so the store is destroyed before its folder.
    std::unique_ptr<PlacementStore> m_store;
};

// In order: size, position, previous position, then maximized, visible, decorated and full-screen.
// The two positions differ so that a mix-up shows.
const WindowPlacement kNormal{1024, 768, 200, 150, 40, 30, false, true, true, false};

// --- loading -----------------------------------------------------------------------------------

TEST_F(PlacementStoreTest, missing_file_gives_empty_cache) {
    EXPECT_TRUE(store().snapshot().empty());
}

TEST_F(PlacementStoreTest, loads_every_entry_of_the_file) {
    write_file({{"main", kNormal}, {"experience-1", WindowPlacement{}}});
    EXPECT_EQ(store().snapshot(), (PlacementCache{{"main", kNormal}, {"experience-1", {}}}));
}

TEST_F(PlacementStoreTest, corrupt_file_is_ignored_left_untouched_and_replaced_at_save) {
    const std::string broken = R"({"main": {"width": 800.5}})";
    testing::write_file(file(), broken);

    EXPECT_TRUE(store().snapshot().empty());
    create("main");
    // Opening a window changes the cache but not the file; the broken text stays until a save
    // replaces it.
    EXPECT_EQ(read_file(file()), broken);

    ASSERT_TRUE(store().save(lookup()));
    auto reread = read_placement_file(file().parent_path());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->count("main"), 1u);
}

// --- applying a saved placement --------------------------------------------------------------

TEST_F(PlacementStoreTest, applies_each_aspect_in_fixed_order_but_never_reopens_full_screen) {
    WindowPlacement record = kNormal;
    record.decorated = false;
    record.fullscreen = true;
    write_file({{"main", record}});

    auto window = create("main");

    // The record says full-screen, yet the request is set_fullscreen(false). The entry still
    // equals the loaded record afterwards, with full-screen true.
    EXPECT_EQ(window->requests(),
              (Requests{"set_decorations(false)", "set_position(200,150)", "set_size(1024x768)",
                        "set_fullscreen(false)", "show", "set_focus"}));
    EXPECT_FALSE(window->fullscreen);
    EXPECT_EQ(entry("main"), record);
}

TEST_F(PlacementStoreTest, places_maximized_record_at_previous_position_then_maximizes) {
    // 0,0 is where the window sat maximized and 300,200 where it was before. Placing it at 300,200
    // and sizing it before maximizing gives it a normal place to return to when it is
    // un-maximized.
    WindowPlacement record{1024, 768, 0, 0, 300, 200, true, true, true, false};
    write_file({{"main", record}});

    auto window = create("main");

    EXPECT_EQ(window->requests(),
              (Requests{"set_decorations(true)", "set_position(300,200)", "set_size(1024x768)",
                        "maximize", "set_fullscreen(false)", "show", "set_focus"}));
}

TEST_F(PlacementStoreTest, never_hides_a_window_whose_record_says_invisible) {
    WindowPlacement record = kNormal;
    record.visible = false;
    write_file({{"main", record}});

    auto window = create("main");

    for (const auto& request : window->requests()) {
        EXPECT_NE(request, "show");
        EXPECT_NE(request, "set_focus");
    }
    // The window starts hidden, and leaving out the show request keeps it so.
    EXPECT_FALSE(window->visible);
}

struct CornerCase {
    const char* name;
    int32_t x, y;
    uint32_t width, height;
    // True when the saved position should be applied.
    bool placed;
};

TEST_F(PlacementStoreTest, applies_position_only_when_a_corner_lies_on_a_monitor) {
    // Two monitors side by side: [0,1920) x [0,1080) and [1920,3200) x [0,1024).
    const std::vector<Monitor> monitors{{"left", {0, 0}, {1920, 1080}, 1.0},
                                        {"right", {1920, 0}, {1280, 1024}, 1.0}};
    // Monitor edges are half-open: x = 0 is on the left monitor, x = 3200 is off the right one. A
    // right edge is x + width, so -800 + 800 = 0 touches and counts, while -801 + 800 = -1 does
    // not. The window at -10,-10 sized 3300 x 1200 covers both screens, but its corners lie at x
    // -10 or 3290 and y -10 or 1190, on neither. In the last case x + width is 6442450295, more
    // than 32 bits hold.
    const CornerCase cases[] = {
        {"wholly inside", 100, 100, 800, 600, true},
        {"on the second monitor", 2000, 100, 800, 600, true},
        {"top-left corner on the left and top edges", 0, 0, 800, 600, true},
        {"only the bottom-right corner inside", -500, -500, 600, 600, true},
        {"right edge touching the left edge from outside", -800, 100, 800, 600, true},
        {"one pixel short of the left edge", -801, 100, 800, 600, false},
        {"left corners on the far right edge", 3200, 100, 800, 600, false},
        {"top corners on the bottom edge", 100, 1080, 800, 600, false},
        {"in the gap below the smaller monitor", 2000, 1024, 100, 50, false},
        {"corners all around a monitor but none on it", -10, -10, 3300, 1200, false},
        {"far away, as after unplugging a monitor", -5000, 4000, 800, 600, false},
        {"near the 32-bit limit", 2147483000, 2147483000, 4294967295, 4294967295, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file({{"main", {c.width, c.height, c.x, c.y, 0, 0, false, true, true, false}}});
        restart();
        // Built by hand rather than by create(), because the monitors and the starting position
        // must be set before the store sees the window.
        auto window = std::make_shared<FakeWindow>("main");
        window->monitors = monitors;
        // No case uses 7,8, so finding it afterwards means that no position was applied.
        window->outer = {7, 8};
        open["main"] = window;
        store().on_window_created(*window);

        if (c.placed)
            EXPECT_EQ(window->outer, (shell::PhysicalPosition{c.x, c.y}));
        else
            EXPECT_EQ(window->outer, (shell::PhysicalPosition{7, 8}));
        // Everything else is applied either way, the size brought within the largest monitor.
        EXPECT_EQ(window->inner,
                  (shell::PhysicalSize{std::min(c.width, 1920u), std::min(c.height, 1080u)}));
        EXPECT_TRUE(window->visible);
    }
}

// The saved rectangle decides whether the window is placed; the previous position decides where.
TEST_F(PlacementStoreTest, corner_test_of_maximized_record_uses_saved_rectangle_not_previous) {
    struct Case {
        const char* name;
        int32_t x, y, prev_x, prev_y;
        bool placed;
    } cases[] = {
        {"rectangle on screen, previous position off screen", 0, 0, -4000, -4000, true},
        {"rectangle off screen, previous position on screen", -4000, -4000, 100, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file({{"main", {800, 600, c.x, c.y, c.prev_x, c.prev_y, true, true, true, false}}});
        restart();
        auto window = create("main");
        const std::string expected = c.placed ? "set_position(" + std::to_string(c.prev_x) + "," +
                                                    std::to_string(c.prev_y) + ")"
                                              : "set_size(800x600)";
        // Request 0 is set_decorations. Request 1 is set_position when the window is placed,
        // otherwise the step after it, set_size.
        EXPECT_EQ(window->requests().at(1), expected);
    }
}

TEST_F(PlacementStoreTest, default_record_counts_as_absent_and_is_replaced_by_present_state) {
    write_file({{"main", WindowPlacement{}}});
    auto window = std::make_shared<FakeWindow>("main");
    window->inner = {640, 480};
    window->outer = {30, -40};
    window->decorated = false;
    open["main"] = window;

    store().on_window_created(*window);

    EXPECT_EQ(window->requests(), (Requests{"show", "set_focus"}));
    // The entry is filled from the window instead of the default record. Visible is false because
    // the state was read before the window was shown.
    EXPECT_EQ(entry("main"),
              (WindowPlacement{640, 480, 30, -40, 0, 0, false, false, false, false}));
}

TEST_F(PlacementStoreTest, window_without_record_opens_as_built_and_gets_entry) {
    auto window = create("experience-3");
    // Without a record there are no placement requests. The entry below is the fake's own starting
    // state, 800 x 600 at 100,100, with 0,0 as previous position.
    EXPECT_EQ(window->requests(), (Requests{"show", "set_focus"}));
    EXPECT_EQ(entry("experience-3"),
              (WindowPlacement{800, 600, 100, 100, 0, 0, false, false, true, false}));
}

TEST_F(PlacementStoreTest, failed_step_ends_apply_there_and_keeps_what_was_applied) {
    write_file({{"main", kNormal}});
    auto window = std::make_shared<FakeWindow>("main");
    window->failing = {"set_size"};
    open["main"] = window;

    // Calls restore directly because it returns the failure. The record comes from the file,
    // although this window was not announced to the store.
    auto applied = store().restore(*window, PlacementFlags::kAll);

    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "set_size failed");
    // set_size is listed because the fake notes a request even when it fails. The steps that would
    // follow are missing.
    EXPECT_EQ(window->requests(),
              (Requests{"set_decorations(true)", "set_position(200,150)", "set_size(1024x768)"}));
    // The position was set before the failing step and is not rolled back.
    EXPECT_EQ(window->outer, (shell::PhysicalPosition{200, 150}));
}

TEST_F(PlacementStoreTest, window_whose_state_cannot_be_read_still_gets_tracked) {
    auto window = std::make_shared<FakeWindow>("main");
    window->failing = {"inner_size"};
    open["main"] = window;
    store().on_window_created(*window);

    ASSERT_EQ(entry("main"), WindowPlacement{});
    // The size comes with the event, so it does not matter that inner_size still fails.
    store().on_window_event(*window, resized(500, 400));
    EXPECT_EQ(entry("main").width, 500u);
}

TEST_F(PlacementStoreTest, applies_only_the_aspects_in_the_flags) {
    WindowPlacement record = kNormal;
    record.maximized = true;
    write_file({{"main", record}});
    auto window = std::make_shared<FakeWindow>("main");
    open["main"] = window;

    // The record is maximized, but without the position flag the window is not moved before it is
    // maximized.
    ASSERT_TRUE(store().restore(*window, PlacementFlags::kSize | PlacementFlags::kMaximized));
    EXPECT_EQ(window->requests(), (Requests{"set_size(1024x768)", "maximize"}));
}

// --- the restore guard ----------------------------------------------------------------------

TEST_F(PlacementStoreTest, moves_and_resizes_caused_by_applying_are_not_recorded) {
    const WindowPlacement record{1024, 768, 0, 0, 300, 200, true, true, true, false};
    write_file({{"main", record}});
    auto window = wired("main");

    // Applying the record sets off move and resize events that come back into the store before
    // on_window_created returns. They must be dropped, or they would be taken for the user's own
    // changes.
    store().on_window_created(*window);

    // The fake reported set_position, set_size and the maximize as they happened.
    EXPECT_EQ(window->outer, (shell::PhysicalPosition{0, 0}));
    EXPECT_EQ(entry("main"), record);
}

// --- notifications --------------------------------------------------------------------------

TEST_F(PlacementStoreTest, resize_is_recorded_only_for_a_normal_window) {
    struct Case {
        const char* name;
        bool minimized, maximized;
        std::set<std::string> failing;
        bool recorded;
    } cases[] = {
        {"normal", false, false, {}, true},
        {"minimized", true, false, {}, false},
        {"maximized", false, true, {}, false},
        {"state questions failing count as no", true, true, {"is_minimized", "is_maximized"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file({{"main", kNormal}});
        restart();
        auto window = create("main");
        window->minimized = c.minimized;
        window->maximized = c.maximized;
        // Set after create(), so opening works normally and the failures meet just the resize.
        window->failing = c.failing;

        store().on_window_event(*window, resized(1300, 900));

        EXPECT_EQ(entry("main").width, c.recorded ? 1300u : kNormal.width);
        EXPECT_EQ(entry("main").height, c.recorded ? 900u : kNormal.height);
    }
}

TEST_F(PlacementStoreTest, move_keeps_previous_position_and_is_ignored_only_when_minimized) {
    write_file({{"main", kNormal}});
    auto window = create("main");

    // A recorded move shifts the old position into prev: 200,150 goes there and 500,400 takes its
    // place.
    store().on_window_event(*window, moved(500, 400));
    EXPECT_EQ(entry("main").prev_x, 200);
    EXPECT_EQ(entry("main").prev_y, 150);
    EXPECT_EQ(entry("main").x, 500);
    EXPECT_EQ(entry("main").y, 400);

    window->maximized = true;
    // A move of a maximized window is still recorded, and that is how prev comes to hold the
    // normal place, 500,400.
    store().on_window_event(*window, moved(0, 0));
    EXPECT_EQ(entry("main").prev_x, 500);
    EXPECT_EQ(entry("main").x, 0);

    window->maximized = false;
    window->minimized = true;
    // Nothing changes: x stays 0 and prev_x stays 500, so the off-screen spot of a minimized
    // window is kept out of the record.
    store().on_window_event(*window, moved(-32000, -32000));
    EXPECT_EQ(entry("main").x, 0);
    EXPECT_EQ(entry("main").prev_x, 500);
}

TEST_F(PlacementStoreTest, report_of_the_same_position_keeps_the_previous_one) {
    // A window restored maximized reports the spot it is maximized at, where it already is.
    write_file({{"main", {1024, 768, 0, 0, 300, 200, true, true, true, false}}});
    auto window = create("main");

    // If this shifted positions like a real move, prev would become 0,0 and the normal place
    // 300,200 would be lost.
    store().on_window_event(*window, moved(0, 0));

    EXPECT_EQ(entry("main").prev_x, 300);
    EXPECT_EQ(entry("main").prev_y, 200);
}

TEST_F(PlacementStoreTest, notifications_of_untracked_windows_and_other_kinds_change_nothing) {
    write_file({{"main", kNormal}});
    // This label has no entry, and events must not create one.
    FakeWindow stranger("experience-9");
    store().on_window_event(stranger, resized(10, 10));
    store().on_window_event(stranger, moved(10, 10));
    store().on_window_event(stranger, close_requested());

    auto window = create("main");
    for (auto kind : {WindowEventKind::Destroyed, WindowEventKind::Focused,
                      WindowEventKind::ScaleFactorChanged, WindowEventKind::ThemeChanged}) {
        // Filled with a size and a position on purpose: a store that used them for these kinds
        // would change the entry.
        WindowEvent event{kind, {1, 1}, {1, 1}};
        store().on_window_event(*window, event);
    }

    EXPECT_EQ(store().snapshot(), (PlacementCache{{"main", kNormal}}));
}

// A close reads flags and geometry from the window, not from the event. A maximized, minimized or
// full-screen window keeps the recorded size and position. A zero size is skipped by itself, while
// the position 10,20 is still taken. prev stays 40,30 in each case, because reading a position is
// not a move.
TEST_F(PlacementStoreTest, close_reads_the_whole_window_but_no_geometry_when_not_normal) {
    struct Case {
        const char* name;
        bool maximized, minimized, fullscreen;
        shell::PhysicalSize inner;
        WindowPlacement expected;
    } cases[] = {
        {"normal",
         false,
         false,
         false,
         {1300, 900},
         {1300, 900, 10, 20, 40, 30, false, true, true, false}},
        {"maximized",
         true,
         false,
         false,
         {1920, 1080},
         {1024, 768, 200, 150, 40, 30, true, true, true, false}},
        {"minimized",
         false,
         true,
         false,
         {0, 0},
         {1024, 768, 200, 150, 40, 30, false, true, true, false}},
        {"a zero size",
         false,
         false,
         false,
         {0, 0},
         {1024, 768, 10, 20, 40, 30, false, true, true, false}},
        {"full-screen",
         false,
         false,
         true,
         {1920, 1080},
         {1024, 768, 200, 150, 40, 30, false, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file({{"main", kNormal}});
        restart();
        auto window = create("main");
        window->maximized = c.maximized;
        window->minimized = c.minimized;
        window->fullscreen = c.fullscreen;
        window->inner = c.inner;
        // Differs from the recorded 200,150, so a position taken where it should be left alone
        // shows up.
        window->outer = {10, 20};

        store().on_window_event(*window, close_requested());

        EXPECT_EQ(entry("main"), c.expected);
    }
}

TEST_F(PlacementStoreTest, failed_query_ends_update_and_keeps_fields_already_read) {
    write_file({{"main", kNormal}});
    auto window = create("main");
    window->fullscreen = true;
    window->decorated = false;
    window->visible = false;
    window->inner = {10, 10};
    window->failing = {"is_visible"};

    // is_visible fails after full-screen and decorations were read, so those two are updated. The
    // rest keeps its recorded values, among them visible, which is still true.
    store().on_window_event(*window, close_requested());

    WindowPlacement expected = kNormal;
    expected.fullscreen = true;
    expected.decorated = false;
    EXPECT_EQ(entry("main"), expected);
}

// --- saving ----------------------------------------------------------------------------------

TEST_F(PlacementStoreTest, first_run_creates_folder_and_file_with_one_entry_per_label) {
    // A folder and store of its own, because this test needs a path whose last two levels do not
    // exist yet.
    TempFolder temp;
    const auto folder = temp.path() / "xdg" / "com.dunel.velmora";
    PlacementStore fresh([folder]() -> Result<std::filesystem::path> { return folder; });
    fresh.load();
    FakeWindow main_window("main");
    FakeWindow experience("experience-1");
    fresh.on_window_created(main_window);
    fresh.on_window_created(experience);

    // The lookup finds no window, so save writes the entries it already has from opening.
    ASSERT_TRUE(fresh.save([](const std::string&) { return nullptr; }));

    auto read = read_placement_file(folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2u);
    EXPECT_EQ(read->count("main"), 1u);
    EXPECT_EQ(read->count("experience-1"), 1u);
}

TEST_F(PlacementStoreTest, save_rereads_open_windows_and_keeps_entries_of_closed_ones) {
    auto main_window = create("main");
    auto first = create("experience-1");
    auto second = create("experience-2");
    // Changed without an event: close() makes the store read the window, which is how 333 reaches
    // the file.
    second->inner = {333, 222};
    close("experience-2");
    // These changes also come without events; save has to read the open windows again to see them.
    first->inner = {640, 360};
    first->outer = {5, 6};
    main_window->maximized = true;

    ASSERT_TRUE(store().save(lookup()));

    auto read = read_placement_file(file().parent_path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->at("experience-1").width, 640u);
    EXPECT_EQ(read->at("experience-1").x, 5);
    EXPECT_EQ(read->at("experience-2").width, 333u);
    EXPECT_TRUE(read->at("main").maximized);
}

TEST_F(PlacementStoreTest, entries_outlive_their_windows_in_all_later_runs) {
    create("main");
    create("experience-a");
    create("experience-b");
    close("experience-a");
    close("experience-b");
    ASSERT_TRUE(store().save(lookup()));

    // Two runs, because an entry that survived the first could still be lost when that run's file
    // is loaded and written again.
    for (int run = 0; run < 2; ++run) {
        restart();
        create("main");
        ASSERT_TRUE(store().save(lookup()));
    }

    auto read = read_placement_file(file().parent_path());
    ASSERT_TRUE(read);
    // "main" and the two closed windows, which neither later run opened.
    EXPECT_EQ(read->size(), 3u);
    EXPECT_EQ(read->count("experience-a") + read->count("experience-b"), 2u);
}

TEST_F(PlacementStoreTest, extra_member_loads_and_is_dropped_at_next_write) {
    testing::write_file(file(),
                        R"({"main": {"width": 800, "height": 600, "x": 1, "y": 2, "prev_x": 0,
        "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
        "fullscreen": false, "monitor": "HDMI-1"}})");
    ASSERT_EQ(store().snapshot().count("main"), 1u);

    // The file is written from the cache, not patched in place, so what the cache does not hold is
    // gone afterwards.
    ASSERT_TRUE(store().save(lookup()));
    EXPECT_EQ(read_file(file()).find("monitor"), std::string::npos);
}

TEST_F(PlacementStoreTest, save_stops_without_writing_when_an_open_window_cannot_be_read) {
    write_file({{"main", kNormal}});
    const std::string before = read_file(file());
    auto window = create("main");
    // A change that would alter the file if save went ahead.
    window->outer = {1, 1};
    window->failing = {"is_decorated"};

    auto saved = store().save(lookup());

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "is_decorated failed");
    // The old text must be intact, so windows have to be read before the file is touched.
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(PlacementStoreTest, save_reports_a_folder_that_cannot_be_found) {
    PlacementStore lost(
        []() -> Result<std::filesystem::path> { return make_error("no home folder"); });
    lost.load();
    // The resolver's own error text has to come through save unchanged.
    auto saved = lost.save(lookup());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "no home folder");
}

// --- a whole run, as a user lives it ---------------------------------------------------------

TEST_F(PlacementStoreTest, window_maximized_at_exit_reopens_maximized_over_its_normal_place) {
    auto window = wired("main");
    window->outer = {200, 150};
    window->inner = {1024, 768};
    store().on_window_created(*window);

    // The user drags the window, then maximizes it; the window system reports both.
    window->outer = {300, 200};
    store().on_window_event(*window, moved(300, 200));
    // The drag left the entry at 300,200 with 200,150 as previous position. maximize() moves the
    // fake to 0,0 and reports that, which pushes 300,200 into prev. The maximized size is not
    // recorded, so 1024 x 768 stays.
    ASSERT_TRUE(window->maximize());
    ASSERT_TRUE(store().save(lookup()));

    EXPECT_EQ(entry("main"), (WindowPlacement{1024, 768, 0, 0, 300, 200, true, true, true, false}));

    restart();
    auto next = create("main");
    // The next run turns that record back into steps: the position from prev, then the size, then
    // maximize.
    EXPECT_EQ(next->requests(),
              (Requests{"set_decorations(true)", "set_position(300,200)", "set_size(1024x768)",
                        "maximize", "set_fullscreen(false)", "show", "set_focus"}));
}

TEST_F(PlacementStoreTest, window_minimized_at_exit_keeps_last_normal_geometry) {
    auto window = create("main");
    store().on_window_event(*window, moved(50, 60));
    store().on_window_event(*window, resized(900, 700));
    // Set before the events below, since the store asks the window about its state when an event
    // arrives.
    window->minimized = true;
    window->outer = {-32000, -32000};
    window->inner = {160, 28};
    store().on_window_event(*window, moved(-32000, -32000));
    store().on_window_event(*window, resized(160, 28));

    // Save reads the window again and must pass over the 160 x 28 and -32000 it would find there.
    ASSERT_TRUE(store().save(lookup()));

    const auto saved = entry("main");
    EXPECT_EQ(saved.x, 50);
    EXPECT_EQ(saved.y, 60);
    EXPECT_EQ(saved.width, 900u);
    EXPECT_EQ(saved.height, 700u);
}

// --- damaged records, full-screen and window systems without positions -----------------------

TEST(RestorableSize, keeps_a_saved_size_within_the_largest_monitor_and_above_the_minimum) {
    // The large monitor has the greatest area, but the portrait one is taller. A limit taken per
    // axis would be 2560 x 1920; the expected 2560 x 1440 shows that one monitor sets both sides.
    const std::vector<Monitor> monitors{{"small", {0, 0}, {1280, 1024}, 1.0},
                                        {"large", {1280, 0}, {2560, 1440}, 1.0},
                                        {"portrait", {3840, 0}, {1080, 1920}, 1.0}};
    using Size = shell::PhysicalSize;
    // The size is first cut to the monitor and then raised to the minimum: on the 800 x 600
    // screen, 5000 x 5000 becomes 800 x 600 and then 960 x 640. Without monitors there is no upper
    // limit, and a zero side means there is no size to restore.
    struct Case {
        const char* name;
        Size saved, minimum;
        std::vector<Monitor> monitors;
        std::optional<Size> expected;
    } cases[] = {
        {"fits as saved", {1100, 700}, {960, 640}, monitors, Size{1100, 700}},
        {"zero width is no size", {0, 700}, {960, 640}, monitors, std::nullopt},
        {"zero height is no size", {1100, 0}, {}, monitors, std::nullopt},
        {"2^31 and more clamped to the largest monitor",
         {2147483648u, 4294967295u},
         {},
         monitors,
         Size{2560, 1440}},
        {"one pixel raised to the minimum", {1, 1}, {960, 640}, monitors, Size{960, 640}},
        {"minimum wins over a smaller screen",
         {5000, 5000},
         {960, 640},
         {{"tiny", {0, 0}, {800, 600}, 1.0}},
         Size{960, 640}},
        {"no monitors listed: only the minimum", {9000, 9000}, {960, 640}, {}, Size{9000, 9000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restorable_size(c.saved, c.minimum, c.monitors), c.expected);
    }
}

TEST_F(PlacementStoreTest, damaged_size_is_not_applied_and_is_repaired_in_the_cache) {
    // size_request is what reaches the window, and kept is what both window and entry hold
    // afterwards. With a zero width nothing is requested and the entry takes the window's own 1360
    // x 860, so the next save does not write the damage back.
    struct Case {
        const char* name;
        uint32_t width, height;
        Requests size_request;
        shell::PhysicalSize kept;
    } cases[] = {
        {"zero width", 0, 768, {}, {1360, 860}},
        {"2^31 by 2^32-1", 2147483648u, 4294967295u, {"set_size(1920x1080)"}, {1920, 1080}},
        {"one by one", 1, 1, {"set_size(960x640)"}, {960, 640}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowPlacement record = kNormal;
        record.width = c.width;
        record.height = c.height;
        write_file({{"experience-1", record}});
        restart();
        auto window = std::make_shared<FakeWindow>("experience-1");
        window->inner = {1360, 860};
        // Must be set before the store sees the window, because the 1 x 1 record is raised to it.
        window->minimum = {960, 640};
        open["experience-1"] = window;
        store().on_window_created(*window);

        // Filtered because the other steps run in each case; an empty list means that no size was
        // requested at all.
        Requests sizes;
        for (const auto& request : window->requests())
            if (request.rfind("set_size", 0) == 0)
                sizes.push_back(request);
        EXPECT_EQ(sizes, c.size_request);
        EXPECT_EQ(window->inner, c.kept);
        EXPECT_EQ((shell::PhysicalSize{entry("experience-1").width, entry("experience-1").height}),
                  c.kept);
    }
}

TEST_F(PlacementStoreTest, full_screen_geometry_is_never_recorded) {
    write_file({{"main", kNormal}});
    auto window = create("main");
    // The events do not carry this state, so it has to be set on the window before they arrive.
    window->fullscreen = true;
    window->outer = {0, 0};
    window->inner = {1920, 1080};

    store().on_window_event(*window, moved(0, 0));
    store().on_window_event(*window, resized(1920, 1080));
    ASSERT_TRUE(store().save(lookup()));

    // Save updates the flag and leaves size and position as they were before full-screen.
    WindowPlacement expected = kNormal;
    expected.fullscreen = true;
    EXPECT_EQ(entry("main"), expected);
    restart();
    auto next = create("main");
    // The reloaded record has full-screen true, but the window comes back at its normal size.
    EXPECT_FALSE(next->fullscreen);
    EXPECT_EQ(next->inner, (shell::PhysicalSize{1024, 768}));
}

TEST_F(PlacementStoreTest, window_without_positions_keeps_the_recorded_place_through_a_run) {
    // What a session with positions saved: a normal place and, from before maximizing, another.
    const WindowPlacement saved{1000, 700, 430, 200, 150, 120, false, true, false, false};
    write_file({{"main", saved}});
    auto window = std::make_shared<FakeWindow>("main");
    // Marks a window whose place on the screen is not available. The position is then neither set,
    // recorded nor asked for, and the saved 430,200 and 150,120 must come through the run
    // unchanged.
    window->global_position = false;
    window->outer = {0, 0};
    window->on_event = [this, raw = window.get()](const WindowEvent& e) {
        store().on_window_event(*raw, e);
    };
    open["main"] = window;
    store().on_window_created(*window);

    for (const auto& request : window->requests())
        EXPECT_EQ(request.rfind("set_position", 0), std::string::npos) << request;
    // The window system reports a place the client cannot know; then the user resizes and
    // maximizes.
    store().on_window_event(*window, moved(0, 0));
    store().on_window_event(*window, resized(1100, 750));
    // The event above does not change the fake itself, so its size is brought in line by hand.
    window->inner = {1100, 750};
    ASSERT_TRUE(window->maximize());
    ASSERT_TRUE(store().save(lookup()));

    auto reread = read_placement_file(file().parent_path());
    ASSERT_TRUE(reread);
    // The size comes from the resize, both positions from the earlier session and the maximized
    // flag from this one.
    EXPECT_EQ(reread->at("main"),
              (WindowPlacement{1100, 750, 430, 200, 150, 120, true, true, false, false}));
    for (const auto& query : window->queries())
        EXPECT_NE(query, "outer_position");
}

} // namespace
} // namespace velmora::placement

// --- threads -------------------------------------------------------------------------------------

namespace velmora::placement {
namespace {

// Windows belong to the UI thread: a store told how to recognise it stops the program at the
// first member that would touch a window from elsewhere, as the application core does.
TEST(PlacementStoreThread, window_work_ends_the_program_when_called_off_the_ui_thread) {
    VELMORA_DEATH_TEST_OF_THREAD_CHECKS();
    struct Case {
        // The method name as it appears in the message the program ends with.
        const char* entry;
        std::function<void(PlacementStore&, FakeWindow&)> call;
    };
    // Finds no window, so the save and restore cases need none open.
    const WindowLookup none = [](const std::string&) { return nullptr; };
    const Case cases[] = {
        {"on_window_created", [](PlacementStore& s, FakeWindow& w) { s.on_window_created(w); }},
        {"on_window_event",
         [](PlacementStore& s, FakeWindow& w) { s.on_window_event(w, moved(5, 5)); }},
        {"restore",
         [](PlacementStore& s, FakeWindow& w) { (void)s.restore(w, PlacementFlags::kAll); }},
        {"save", [&](PlacementStore& s, FakeWindow&) { (void)s.save(none); }},
        {"save_window_state",
         [&](PlacementStore& s, FakeWindow&) { (void)s.save_window_state(none, 0); }},
        {"restore_state",
         [&](PlacementStore& s, FakeWindow&) { (void)s.restore_state(none, "main", 0); }},
    };
    TempFolder folder;
    const FolderResolver resolver = [path = folder.path()]() -> Result<std::filesystem::path> {
        return path;
    };
    for (const Case& c : cases) {
        FakeWindow window("main");
        bool on_ui_thread = true;
        // The check reads on_ui_thread by reference, so changing the variable later changes what
        // the store is told.
        PlacementStore store(resolver, [&] { return on_ui_thread; });
        // On the UI thread the same call goes through.
        c.call(store, window);
        on_ui_thread = false;
        // The call runs in a child process, so the test itself goes on. The space after the name
        // keeps the pattern for save from matching a message about save_window_state.
        EXPECT_DEATH(c.call(store, window),
                     std::string("PlacementStore::") + c.entry + " called off the main thread")
            << c.entry;
    }
    // A store nobody told keeps no watch (the tests that stand in for the UI thread).
    FakeWindow window("main");
    PlacementStore unwatched(resolver);
    unwatched.on_window_created(window);
    EXPECT_TRUE(unwatched.save(none).ok());
}

} // namespace
} // namespace velmora::placement
