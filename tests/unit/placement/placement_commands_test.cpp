/*
 * Drives handle_placement_command as a caller would: a command name and JSON arguments go in with
 * a window lookup and a UI dispatcher, and a callback receives the answer. The first tests run
 * jobs inline on the test thread and check error texts, window requests, window queries and the
 * written file. The last three add real threads and check that window work lands on the UI thread,
 * that commands and notifications do not deadlock, and that a notification arriving during a
 * restore returns. Each test gets its own store over a temporary folder, loaded before the first
 * window opens.
 */
#include "placement/placement_store.hpp"

#include "fake_window.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace velmora::placement {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::WindowEvent;
using shell::WindowEventKind;
using testing::FakeWindow;
using testing::read_file;
using testing::TempFolder;
using Requests = std::vector<std::string>;

// A stand-in for the UI thread: runs queued jobs one at a time on a thread of its own.
class UiThread {
  public:
    UiThread() : m_thread([this] { run(); }) {}
    ~UiThread() {
        // Jobs queued before the null one still run, because the queue is first in, first out; the
        // join then waits for them.
        post(nullptr);
        m_thread.join();
    }
    std::thread::id id() const { return m_thread.get_id(); }
    // A null job stops the loop.
    void post(std::function<void()> job) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_cv.notify_one();
    }
    // Returns once every job queued before it has run.
    void drain() {
        // A std::function must be copyable and a promise is not, hence the shared pointer. It also
        // keeps the promise alive until set_value has returned, even if the waiter wakes first.
        // Calling drain from inside a job would wait forever, since the new job could not start.
        auto done = std::make_shared<std::promise<void>>();
        post([done] { done->set_value(); });
        done->get_future().wait();
    }
    UiDispatcher dispatcher() {
        // The returned function holds a raw this, so the UiThread must outlive its copies.
        return [this](std::function<void()> job) { post(std::move(job)); };
    }

  private:
    void run() {
        while (true) {
            std::function<void()> job;
            {
                // The lock covers taking the job and ends before the job runs, so a job may itself
                // post without blocking on m_mutex.
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            if (!job)
                return;
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    // Declared last so that the mutex, the condition variable and the queue exist before run()
    // starts using them.
    std::thread m_thread;
};

class PlacementCommandsTest : public ::testing::Test {
  protected:
    // m_temp is declared above store, so its path exists when store is built and the folder is
    // still there when store is destroyed. The resolver keeps its own copy of the path.
    PlacementCommandsTest()
        : store(std::make_shared<PlacementStore>(
              [path = m_temp.path()]() -> Result<std::filesystem::path> { return path; })) {
        store->load();
    }

    // Forgets the calls that opening caused, so a test sees just those its own command makes.
    std::shared_ptr<FakeWindow> open_window(const std::string& label) {
        auto window = std::make_shared<FakeWindow>(label);
        m_open[label] = window;
        store->on_window_created(*window);
        window->clear_calls();
        return window;
    }

    // Reads m_open without a lock, so m_open must not change while another thread may call the
    // result.
    WindowLookup lookup() {
        return [this](const std::string& label) -> std::shared_ptr<shell::Window> {
            auto it = m_open.find(label);
            return it == m_open.end() ? nullptr : it->second;
        };
    }

    // Runs a command with a UI dispatcher that runs jobs at once; nullopt when it is not served.
    std::optional<Result<json>> call(const std::string& command, const json& args) {
        // Capturing this local by reference works because the dispatcher runs jobs inline: the
        // answer is expected before handle_placement_command returns, which the EXPECT below
        // checks.
        std::optional<Result<json>> outcome;
        const bool served = handle_placement_command(
            store, command, args, lookup(), [](std::function<void()> job) { job(); },
            [&](Result<json> result) { outcome.emplace(std::move(result)); });
        if (!served)
            return std::nullopt;
        EXPECT_TRUE(outcome.has_value()) << command << " never answered";
        return outcome;
    }

    std::filesystem::path file() const { return m_temp.path() / kPlacementFileName; }

  private:
    TempFolder m_temp;
    std::map<std::string, std::shared_ptr<FakeWindow>> m_open;

  protected:
    std::shared_ptr<PlacementStore> store;
};

// Each case must fail with exactly the given text. 1099511627776 is 2^40: cut to 32 bits it would
// become 0 and lose the bit that makes it invalid, so the check has to see the whole number.
TEST_F(PlacementCommandsTest, refuses_bad_arguments_with_their_texts) {
    // With "main" open, the restore cases that name it fail on their flags and not on a missing
    // window.
    open_window("main");
    struct Case {
        const char* command;
        json args;
        const char* error;
    } cases[] = {
        {"save_window_state", {{"flags", 64}}, "Invalid state flags bits: 64"},
        {"restore_state", {{"label", "main"}, {"flags", 64}}, "Invalid state flags bits: 64"},
        {"restore_state",
         {{"label", "main"}, {"flags", 1099511627776ULL}},
         "Invalid state flags bits: 1099511627776"},
        {"restore_state",
         {{"label", "experience-9"}},
         "Couldn't find window with label: experience-9"},
        {"restore_state", json::object(),
         "invalid args `label` for command `restore_state`: command restore_state missing "
         "required key label"},
        {"restore_state",
         {{"label", 5}},
         "invalid args `label` for command `restore_state`: expected a string, found number"},
        {"save_window_state",
         {{"flags", -1}},
         "invalid args `flags` for command `save_window_state`: expected an unsigned integer, "
         "found a negative number"},
        {"save_window_state",
         {{"flags", "63"}},
         "invalid args `flags` for command `save_window_state`: expected an unsigned integer, "
         "found string"},
        {"save_window_state",
         {{"flags", 2.5}},
         "invalid args `flags` for command `save_window_state`: expected an unsigned integer, "
         "found number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto outcome = call(c.command, c.args);
        // Stops here when nothing answered, because the next lines dereference the outcome.
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().message, c.error);
    }
    // The refused save commands must not have written a file either.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PlacementCommandsTest, filename_answers_the_file_name) {
    auto outcome = call("filename", json::object());
    // The first operand asks whether the command was served, the second whether it succeeded.
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(outcome->value(), ".window-state.json");
}

TEST_F(PlacementCommandsTest, leaves_other_names_to_other_handlers) {
    EXPECT_FALSE(call("window_close", json::object()).has_value());
    // The prefixed form is not served either; the handler expects the bare name.
    EXPECT_FALSE(call("plugin:window-state|filename", json::object()).has_value());
}

TEST_F(PlacementCommandsTest, missing_or_null_flags_mean_every_aspect) {
    // Recorded while still hidden, so the restore does not show it.
    auto window = open_window("main");
    // Both argument forms must give the same four requests. The values are those recorded when the
    // window opened, and nothing asks to maximize because the record is not maximized.
    for (const json& args :
         {json{{"label", "main"}}, json{{"label", "main"}, {"flags", nullptr}}}) {
        SCOPED_TRACE(args.dump());
        window->clear_calls();
        auto outcome = call("restore_state", args);
        ASSERT_TRUE(outcome && *outcome) << outcome->error().message;
        EXPECT_EQ(outcome->value(), nullptr);
        EXPECT_EQ(window->requests(), (Requests{"set_decorations(true)", "set_position(100,100)",
                                                "set_size(800x600)", "set_fullscreen(false)"}));
    }
}

TEST_F(PlacementCommandsTest, restore_state_applies_only_the_given_aspects) {
    auto window = open_window("main");
    auto outcome = call("restore_state", {{"label", "main"}, {"flags", PlacementFlags::kSize}});
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(window->requests(), (Requests{"set_size(800x600)"}));
}

TEST_F(PlacementCommandsTest, save_window_state_reads_only_the_given_aspects_and_writes_file) {
    auto window = open_window("main");
    // Both values differ from what was recorded at opening, but just the size is asked for: the
    // file must show the new width of 1000 and still the old true for decorated.
    window->inner = {1000, 700};
    window->decorated = false;

    auto outcome = call("save_window_state", {{"flags", PlacementFlags::kSize}});

    ASSERT_TRUE(outcome && *outcome) << outcome->error().message;
    auto saved = read_placement_file(file().parent_path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("main").width, 1000u);
    EXPECT_TRUE(saved->at("main").decorated);
    // The state questions come first because a size counts only for a normal window. The exact
    // list also shows that neither decorations nor position were read.
    EXPECT_EQ(window->queries(),
              (Requests{"is_maximized", "is_minimized", "is_fullscreen", "inner_size"}));
}

TEST_F(PlacementCommandsTest, save_window_state_reports_the_write_error) {
    open_window("main");
    // Turns the file's own path into a non-empty folder, which a written file cannot replace.
    std::filesystem::create_directories(file() / "blocked");
    auto outcome = call("save_window_state", json::object());
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(*outcome);
    EXPECT_FALSE(outcome->error().message.empty());
}

TEST_F(PlacementCommandsTest, commands_touch_windows_only_from_the_ui_thread) {
    auto window = open_window("main");
    UiThread ui;
    // Set after open_window, which ran on the test thread; from here on calls from other threads
    // count as foreign.
    window->owner_thread = ui.id();

    std::promise<std::vector<std::string>> answered;
    std::thread worker([&] {
        // The worker's own view of the answers, filled from the UI thread.
        auto errors = std::make_shared<std::vector<std::string>>();
        // Two commands, two answers. The counter and the error list are shared pointers because
        // the worker may end before the UI thread answers.
        auto left = std::make_shared<std::atomic<int>>(2);
        auto finish = [&, errors, left](Result<json> outcome) {
            if (!outcome)
                errors->push_back(outcome.error().message);
            // The second answer brings the counter from 1 to 0 and sets the promise, which may be
            // set just once.
            if (--*left == 0)
                answered.set_value(*errors);
        };
        // The lookup is handed to the UI thread with the job.
        handle_placement_command(store, "restore_state", {{"label", "main"}}, lookup(),
                                 ui.dispatcher(), finish);
        handle_placement_command(store, "save_window_state", json::object(), lookup(),
                                 ui.dispatcher(), finish);
    });
    worker.join();

    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get().empty());
    // Had the window received no request, the zero checked next would prove nothing.
    EXPECT_FALSE(window->requests().empty());
    EXPECT_EQ(window->foreign_thread_calls.load(), 0);
}

// A command thread and the UI thread meet head on: many commands from a worker while the UI
// thread keeps delivering notifications and creating windows. Nothing may wait forever.
TEST_F(PlacementCommandsTest, command_thread_and_ui_thread_never_deadlock) {
    UiThread ui;
    auto window = std::make_shared<FakeWindow>("main");
    window->owner_thread = ui.id();
    // A raw pointer, since a shared one stored in the window's own handler would keep the window
    // alive forever. Window changes made by a restore re-enter the store through this handler.
    window->on_event = [this, raw = window.get()](const WindowEvent& event) {
        store->on_window_event(*raw, event);
    };
    std::map<std::string, std::shared_ptr<FakeWindow>> windows{{"main", window}};
    std::mutex windows_mutex;
    WindowLookup ui_lookup = [&](const std::string& label) -> std::shared_ptr<shell::Window> {
        // The map gains windows on the UI thread while commands look labels up, so both sides take
        // this lock.
        std::lock_guard lock(windows_mutex);
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second;
    };
    // Queued before the worker starts, so the store knows the window ahead of the first command
    // job.
    ui.post([&] { store->on_window_created(*window); });

    constexpr int kRounds = 100;
    std::atomic<int> answers{0};
    std::promise<void> all_answered;
    auto count = [&](Result<json>) {
        // Two commands in each of 100 rounds give 200 answers; the equality holds for one of them,
        // so the promise is set once.
        if (++answers == 2 * kRounds)
            all_answered.set_value();
    };

    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            handle_placement_command(store, "restore_state", {{"label", "main"}}, ui_lookup,
                                     ui.dispatcher(), count);
            handle_placement_command(store, "save_window_state", json::object(), ui_lookup,
                                     ui.dispatcher(), count);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        // i is copied because the loop may have moved on by the time the job runs.
        ui.post([&, i] {
            store->on_window_event(*window, {WindowEventKind::Moved, {}, {i, i}});
            store->on_window_event(*window, {WindowEventKind::Resized, {400u + i, 300u}, {}});
            store->on_window_event(*window, {WindowEventKind::CloseRequested});
        });
        // True for i = 0 and i = 50, so two extra windows appear.
        if (i % 50 == 0) {
            ui.post([&, i] {
                auto extra = std::make_shared<FakeWindow>("experience-" + std::to_string(i));
                {
                    // Released before the store is called, so this job does not hold the map's
                    // lock while the store takes its own.
                    std::lock_guard lock(windows_mutex);
                    windows[extra->label()] = extra;
                }
                store->on_window_created(*extra);
            });
        }
    }
    worker.join();

    auto future = all_answered.get_future();
    // A deadlock shows up as a timeout here.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    // The last answer may come before the last notification jobs have run, so the queue is emptied
    // before the counter and the cache are read.
    ui.drain();
    EXPECT_EQ(window->foreign_thread_calls.load(), 0);
    // "main" plus the two extra windows: 1 + 100 / 50 = 3.
    EXPECT_EQ(store->snapshot().size(), 1u + kRounds / 50);
    EXPECT_TRUE(read_placement_file(file().parent_path()));
}

// Applying a placement holds the restore guard and the cache lock. A notification that arrives
// on another thread meanwhile must neither wait for them nor be recorded.
TEST_F(PlacementCommandsTest, notification_during_apply_on_another_thread_returns_at_once) {
    auto window = open_window("main");
    UiThread other;
    std::optional<std::future_status> waited;
    // Runs inside restore, on the applier thread, when the resize is reported. The first Resized
    // event hands two notifications to the other thread and waits for them while the apply is
    // still in progress; waited keeps later events from doing so again.
    window->on_event = [&](const WindowEvent& event) {
        if (event.kind != WindowEventKind::Resized || waited)
            return;
        auto handled = std::make_shared<std::promise<void>>();
        other.post([this, window, handled] {
            store->on_window_event(*window, {WindowEventKind::Moved, {}, {-5, -5}});
            store->on_window_event(*window, {WindowEventKind::Resized, {1, 1}, {}});
            handled->set_value();
        });
        // A store that blocked the other thread would show as a timeout after five seconds.
        waited = handled->get_future().wait_for(5s);
    };

    std::thread applier([&] { ASSERT_TRUE(store->restore(*window, PlacementFlags::kAll)); });
    applier.join();

    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, std::future_status::ready);
    // Still the values recorded at opening, not the -5 and 1 that the other thread reported.
    EXPECT_EQ(store->snapshot().at("main").x, 100);
    EXPECT_EQ(store->snapshot().at("main").width, 800u);
}

} // namespace
} // namespace velmora::placement
