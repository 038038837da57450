/*
 * Exercises the update cycle at three depths: with a scripted check, with the real checker against
 * a loopback server, and inside an app core whose backend has no windows. Hooks built by hooks_for
 * connect the loop to a TestRuntime, which supplies threads, and to a Recorder, which keeps check
 * starts, events and installs. A loop test waits until enough checks have begun, stops the runtime
 * so its threads are joined, and then reads the recorder. The service tests cover how the updater
 * section is parsed and what a bad endpoint does to start-up.
 */
#include "update/update_loop.hpp"

#include "config/app_config.hpp"
#include "shell/app_core.hpp"
#include "update/checker.hpp"
#include "update/updater_service.hpp"

#include "loopback_update_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::update {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs every task on a thread of its own and counts the workers busy at any moment, so a test
// can see that no worker sits through the wait between cycles.
class TestRuntime {
  public:
    ~TestRuntime() { stop(); }

    void spawn(std::function<void()> task) {
        // The lock covers the stopped flag and the list together, so a thread is either in the
        // list that stop() joins or is not started. A loop asking for its next task after stop()
        // is turned away here, which is how an endless loop comes to an end.
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        m_threads.emplace_back([this, task = std::move(task)] {
            // Raised before the task and lowered after it returns, so a task that hands its wait
            // to spawn_blocking and returns no longer counts as busy.
            ++m_busy_workers;
            task();
            --m_busy_workers;
        });
    }
    void spawn_blocking(std::function<void()> job) {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return;
        ++m_blocking_jobs;
        m_threads.emplace_back(std::move(job));
    }
    void stop() {
        // The threads are swapped out under the lock but joined outside it. A task still running
        // may call spawn() and need the mutex; joining with it held would leave both sides waiting
        // for ever. A second call finds an empty list.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            threads.swap(m_threads);
        }
        for (auto& thread : threads)
            thread.join();
    }
    int busy_workers() const { return m_busy_workers; }
    int blocking_jobs() const { return m_blocking_jobs; }

  private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    bool m_stopped = false;
    // Atomic because workers change it while a check on another thread reads it without holding
    // m_mutex.
    std::atomic<int> m_busy_workers = 0;
    std::atomic<int> m_blocking_jobs = 0;
};

// What a page would have seen, in order, and when each check started.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sequence;
    std::vector<Clock::time_point> check_starts;
    // Filled in step with check_starts: index i of both lists describes the same check.
    std::vector<int> busy_workers_at_check;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        sequence.push_back(std::move(entry));
        changed.notify_all();
    }
    bool wait_for_checks(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so checks that began earlier are not
        // missed. The result is false when the limit passes with fewer than count checks started.
        return changed.wait_for(lock, limit, [&] { return check_starts.size() >= count; });
    }
};

std::shared_ptr<UpdateLoopHooks>
hooks_for(TestRuntime& runtime, Recorder& recorder,
          std::function<Result<std::optional<AvailableUpdate>>()> check) {
    auto hooks = std::make_shared<UpdateLoopHooks>();
    hooks->check = [&recorder, &runtime, check = std::move(check)] {
        {
            // The start is noted before the scripted check runs, so a check that fails or throws
            // still counts. The braces release the mutex first: a slow check must not block
            // wait_for_checks or add().
            std::lock_guard lock(recorder.mutex);
            recorder.check_starts.push_back(Clock::now());
            recorder.busy_workers_at_check.push_back(runtime.busy_workers());
            recorder.changed.notify_all();
        }
        return check();
    };
    hooks->emit = [&recorder](const std::string& event, const nlohmann::json& payload) {
        recorder.add(event + " " + payload.dump());
    };
    hooks->install = [&recorder] { recorder.add("install"); };
    hooks->spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); };
    hooks->spawn_blocking = [&runtime](std::function<void()> job) {
        runtime.spawn_blocking(std::move(job));
    };
    return hooks;
}

AvailableUpdate update_to(const std::string& version) {
    AvailableUpdate update;
    update.version = version;
    update.current_version = "2.0.1";
    return update;
}

void start_on_worker(TestRuntime& runtime, std::shared_ptr<UpdateLoopHooks> hooks,
                     std::chrono::milliseconds period) {
    runtime.spawn([hooks, period] { run_update_cycles(hooks, period); });
}

TEST(UpdateLoop, announces_then_installs_in_every_cycle) {
    TestRuntime runtime;
    Recorder recorder;
    auto hooks = hooks_for(runtime, recorder, [] {
        return Result<std::optional<AvailableUpdate>>(std::optional(update_to("2.0.2")));
    });
    start_on_worker(runtime, hooks, 20ms);
    // A third check can start only once two cycles are over. Each of those leaves an event and an
    // install, hence at least 2 * 2 = 4 entries below.
    ASSERT_TRUE(recorder.wait_for_checks(3));
    runtime.stop();
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.sequence.size(), 4u);
    // Walks the entries in pairs; a last entry without a partner is left out, so five entries are
    // compared as 0-1 and 2-3.
    for (size_t i = 0; i + 1 < recorder.sequence.size(); i += 2) {
        EXPECT_EQ(recorder.sequence[i], "update:available {\"version\":\"2.0.2\"}");
        EXPECT_EQ(recorder.sequence[i + 1], "install");
    }
}

TEST(UpdateLoop, stays_silent_without_an_update_or_after_a_failed_check) {
    for (const bool fail : {false, true}) {
        TestRuntime runtime;
        Recorder recorder;
        auto hooks =
            hooks_for(runtime, recorder, [fail]() -> Result<std::optional<AvailableUpdate>> {
                if (fail)
                    return make_error("Could not fetch a valid release JSON from the remote");
                return std::optional<AvailableUpdate>{};
            });
        start_on_worker(runtime, hooks, 10ms);
        ASSERT_TRUE(recorder.wait_for_checks(4)) << "the task must keep checking";
        runtime.stop();
        std::lock_guard lock(recorder.mutex);
        // The text after << is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(recorder.sequence.empty()) << recorder.sequence.front();
    }
}

TEST(UpdateLoop, starts_the_wait_after_the_cycle_has_ended_and_holds_no_worker_during_it) {
    TestRuntime runtime;
    Recorder recorder;
    // The check takes longer than the period on purpose. Starts must lie at least 60 + 40 = 100 ms
    // apart; a wait counted from the start of the cycle would already be over when the check
    // returns, leaving a gap of about 60 ms.
    static constexpr auto kCycleTime = 60ms;
    static constexpr auto kPeriod = 40ms;
    auto hooks = hooks_for(runtime, recorder, [] {
        std::this_thread::sleep_for(kCycleTime);
        return Result<std::optional<AvailableUpdate>>(std::optional<AvailableUpdate>{});
    });
    start_on_worker(runtime, hooks, kPeriod);
    ASSERT_TRUE(recorder.wait_for_checks(3));
    runtime.stop();
    std::lock_guard lock(recorder.mutex);
    for (size_t i = 1; i < recorder.check_starts.size(); ++i) {
        EXPECT_GE(recorder.check_starts[i] - recorder.check_starts[i - 1], kCycleTime + kPeriod);
        // Only the worker running this very check is busy: the previous cycle's has returned.
        EXPECT_EQ(recorder.busy_workers_at_check[i], 1);
    }
    // Three checks have two waits between them, and each wait has to go through spawn_blocking to
    // keep the workers free.
    EXPECT_GE(runtime.blocking_jobs(), 2);
}

TEST(UpdateLoop, survives_a_check_that_throws) {
    TestRuntime runtime;
    Recorder recorder;
    auto hooks = hooks_for(runtime, recorder, []() -> Result<std::optional<AvailableUpdate>> {
        throw std::runtime_error("unexpected");
    });
    start_on_worker(runtime, hooks, 5ms);
    // The first check throws after its start was recorded, so a second start shows that the
    // exception did not end the loop.
    EXPECT_TRUE(recorder.wait_for_checks(2));
    runtime.stop();
}

TEST(UpdateLoop, waits_five_minutes_between_cycles) {
    EXPECT_EQ(kUpdateCheckPeriod, std::chrono::seconds(300));
}

// Against the demo update service, through the real checker.
class UpdateLoopOverHttps : public ::testing::Test {
  protected:
    void SetUp() override {
        m_server = std::make_unique<testing::LoopbackUpdateServer>(m_updates.path());
        ASSERT_TRUE(m_server->running());
        m_state.settings.endpoints = {m_server->endpoint()};
        m_state.settings.pubkey = "KEY";
    }

    std::shared_ptr<UpdateLoopHooks> real_check_hooks(Recorder& recorder) {
        return hooks_for(m_runtime, recorder, [this]() -> Result<std::optional<AvailableUpdate>> {
            // A new checker is made for every check from m_state. A failure to create it is
            // returned as the check's own error, so the loop sees it like a failed fetch.
            auto checker = UpdateChecker::create(m_state, "2.0.1", testing::demo_http_options());
            if (!checker)
                return checker.take_error();
            return check_for_update(*checker);
        });
    }

    testing::TempFolder m_updates;
    std::unique_ptr<testing::LoopbackUpdateServer> m_server;
    UpdaterState m_state;
    // Declared last so that it is destroyed first: its threads are joined while the state, the
    // server and the folder that their checks use still exist.
    TestRuntime m_runtime;
};

TEST_F(UpdateLoopOverHttps, sends_the_version_without_its_leading_v) {
    m_updates.write("latest.json",
                    nlohmann::json{{"version", "v2.0.2"},
                                   {"platforms",
                                    {{"linux-x86_64",
                                      {{"url", "{{origin}}/updates/p.run"}, {"signature", "S"}}}}}}
                        .dump());
    Recorder recorder;
    start_on_worker(m_runtime, real_check_hooks(recorder), 50ms);
    // Once the second check has started, the first cycle has written both its entries, so indexes
    // 0 and 1 are there to read.
    ASSERT_TRUE(recorder.wait_for_checks(2));
    m_runtime.stop();
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.sequence.size(), 2u);
    EXPECT_EQ(recorder.sequence[0], "update:available {\"version\":\"2.0.2\"}");
    EXPECT_EQ(recorder.sequence[1], "install");
}

TEST_F(UpdateLoopOverHttps, emits_nothing_when_the_service_has_no_update) {
    struct Case {
        const char* manifest_mode;
        std::string latest; // empty: no latest.json
    };
    const Case cases[] = {
        {"normal", ""},
        {"204", ""},
        {"normal",
         nlohmann::json{{"version", "2.0.1"}, {"url", "https://h/p"}, {"signature", "S"}}.dump()},
        {"404", ""},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(m_updates.path() / "latest.json");
        if (!c.latest.empty())
            m_updates.write("latest.json", c.latest);
        m_server->set_modes(c.manifest_mode);
        // A stopped runtime accepts no more tasks, so each case needs its own, and the two spawn
        // hooks are pointed at it below. The check hook still reads the busy count of m_runtime,
        // which this test does not look at.
        TestRuntime runtime;
        Recorder recorder;
        auto hooks = real_check_hooks(recorder);
        hooks->spawn = [&runtime](std::function<void()> task) { runtime.spawn(std::move(task)); };
        hooks->spawn_blocking = [&runtime](std::function<void()> job) {
            runtime.spawn_blocking(std::move(job));
        };
        start_on_worker(runtime, hooks, 20ms);
        ASSERT_TRUE(recorder.wait_for_checks(2)) << c.manifest_mode;
        runtime.stop();
        std::lock_guard lock(recorder.mutex);
        EXPECT_TRUE(recorder.sequence.empty()) << c.manifest_mode << ": " << recorder.sequence[0];
    }
}

// A backend with no windows whose main thread is whichever thread asks.
class HeadlessBackend : public shell::Backend {
  public:
    Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowConfig&) override {
        return make_error("no windows in this test");
    }
    bool on_main_thread() const override { return true; }
    int run(std::function<void()> on_ready) override {
        on_ready();
        return 0;
    }
    void quit(int) override {}
    void cancel_timer(TimerId) override {}
    void attach(shell::CorePort&) override {}
    shell::InstanceChannel& instance_channel() override { return m_channel; }

  protected:
    // Runs the job inside the call, on the caller's thread, in keeping with on_main_thread(),
    // which says yes to every thread. Nothing has to pump a queue.
    void queue_on_main(std::function<void()> job) override { job(); }
    // Nothing in these tests waits for a shell timer: they never fire.
    TimerId schedule_timer(std::chrono::milliseconds, std::function<void()>) override { return 0; }

  private:
    // The update loop never touches the single-copy channel.
    class Unclaimed final : public shell::InstanceChannel {
        Role claim(Receiver) override { return Role::Alone; }
        bool hand_over(const std::string&) override { return false; }
        void release() override {}
    } m_channel;
};

config::DeploymentSettings deployment_for(const std::string& hosting_origin) {
    config::DeploymentSettings settings;
    settings.site_origin = "https://localhost:8443";
    settings.site_origin_www = "https://www.localhost:8443";
    settings.hosting_origin = hosting_origin;
    settings.update_public_key = std::string(152, 'A');
    settings.update_runtime_token = "gtk";
    settings.updater_user_agent = "velmora-updater-test/2.0.1";
    settings.dev_certificate_pem = testing::demo_certificate_pem();
    return settings;
}

std::shared_ptr<shell::AppCore> app_with(config::AppConfiguration configuration) {
    return std::make_shared<shell::AppCore>(std::move(configuration), std::vector<std::string>{},
                                            std::make_unique<HeadlessBackend>());
}

TEST(UpdaterService, keeps_the_parsed_settings_of_the_shipped_section) {
    auto core = app_with(
        config::make_app_configuration(deployment_for("https://127.0.0.1:8443"), "2.0.1").value());
    shell::AppHandle app(core);
    UpdaterService service;
    EXPECT_EQ(service.name(), "updater");
    ASSERT_TRUE(service.initialize(app).ok());
    const auto state = app.state().get<UpdaterState>();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->settings.endpoints.size(), 1u);
    // The hosting origin and the runtime token are already filled in, while target, arch and
    // current_version remain placeholders until a request is made.
    EXPECT_EQ(state->settings.endpoints[0],
              "https://127.0.0.1:8443/api/public/desktop-update?runtime=gtk&target={{target}}"
              "&arch={{arch}}&current_version={{current_version}}");
    EXPECT_EQ(state->settings.install_mode, InstallMode::Passive);
    EXPECT_EQ(state->connect_timeout, 30s);
    EXPECT_EQ(state->stall_time, 120s);
}

TEST(UpdaterService, stops_start_up_naming_the_section_it_cannot_parse) {
    auto configuration =
        config::make_app_configuration(deployment_for("https://127.0.0.1:8443"), "2.0.1").value();
    // Only the endpoint is replaced, with one that is not https, so the rest of the section still
    // parses and the error can be traced to this value.
    configuration.service_sections["updater"]["endpoints"] = {"http://127.0.0.1:8080/update"};
    auto core = app_with(std::move(configuration));
    shell::AppHandle app(core);
    auto result = UpdaterService().initialize(app);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("\"updater\""), std::string::npos)
        << result.error().message;
    EXPECT_NE(result.error().message.find(
                  "The configured updater endpoint must use a secure protocol like `https`."),
              std::string::npos);
    // A section that fails to parse must leave no state behind, so a later lookup finds nothing
    // rather than half-read settings.
    EXPECT_FALSE(app.state().get<UpdaterState>());
}

TEST(UpdaterService, refuses_a_checker_before_it_is_registered) {
    auto core = app_with(
        config::make_app_configuration(deployment_for("https://127.0.0.1:8443"), "2.0.1").value());
    EXPECT_FALSE(UpdateChecker::create(shell::AppHandle(core)).ok());
}

TEST(UpdateLoopInApp, checks_at_once_and_again_after_each_period) {
    testing::TempFolder updates;
    testing::LoopbackUpdateServer server(updates.path());
    ASSERT_TRUE(server.running());
    auto core =
        app_with(config::make_app_configuration(deployment_for(server.origin()), "2.0.1").value());
    shell::AppHandle app(core);
    ASSERT_TRUE(UpdaterService().initialize(app).ok());

    app.spawn([app] { run_update_loop(app, 200ms); });
    const auto deadline = Clock::now() + 15s;
    // The server offers no signal to wait on, so its request list is polled every 50 ms, for 15 s
    // at the longest. The assertion below decides whether two requests arrived.
    while (server.requests().size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // Here the three placeholders have their values: linux, x86_64 and the version given to
    // make_app_configuration.
    EXPECT_EQ(requests[0]["raw_query"],
              "runtime=gtk&target=linux&arch=x86_64&current_version=2.0.1");
    EXPECT_EQ(requests[0]["headers"]["User-Agent"], "velmora-updater-test/2.0.1");
    // The task never ends; without endpoints its later cycles stop at the checker.
    app.state().manage(std::make_shared<UpdaterState>());
}

} // namespace
} // namespace velmora::update
