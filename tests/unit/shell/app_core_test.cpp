/*
 * Runs the application core on a fake backend and checks start-up, windows, the access policy,
 * page calls, events and the main-thread rule. A Fixture gives the backend to the core but keeps a
 * pointer to it, so a test can play the toolkit through `attached` and then read what reached the
 * fake windows. Page calls settle into a shared record, and services write their hooks into the
 * fixture's journal, whose order the start-up and exit tests compare. No real threads are needed:
 * a test sets `main_thread` to false to act as a worker, and drain() then runs what was queued.
 */
#include "config/app_config.hpp"
#include "shell/app_core.hpp"

#include "../support/fake_backend.hpp"
#include "../support/thread_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace velmora::shell {
namespace {

using testing::FakeBackend;
using testing::Settled;

// The same value goes into the settings as the site origin, so a call from the main window
// carrying it meets the origin part of the policy. The refusal table changes the scheme or the
// host of this address.
constexpr const char* kSite = "https://learn.dunel.example";

// The result is unwrapped without a check, so the three origins must stay acceptable to
// make_app_configuration, or every test built on Fixture fails in its set-up.
config::AppConfiguration configuration() {
    config::DeploymentSettings settings;
    settings.site_origin = kSite;
    settings.site_origin_www = "https://www.learn.dunel.example";
    settings.hosting_origin = "https://host.dunel.example";
    return config::make_app_configuration(settings, "2.0.1").value();
}

// Records the hooks a service receives, in order, into a shared journal.
class JournalService final : public Service {
  public:
    // The journal is held by reference, so several services write into one list and their relative
    // order shows. The two flags are independent: `false, true` gives a service that ends start-up
    // while reporting success.
    JournalService(std::string name, std::vector<std::string>& journal, bool fail = false,
                   bool end_start_up = false)
        : m_name(std::move(name)), m_journal(journal), m_fail(fail), m_end_start_up(end_start_up) {}
    std::string name() const override { return m_name; }
    Result<void> initialize(AppHandle& app) override {
        // Written before either flag is looked at, so a start that fails or asks for the exit
        // still leaves its entry.
        m_journal.push_back(m_name + ":init");
        // The exit is requested from inside the hook, which then goes on to report success. Only
        // the request, and no error, tells the core to stop starting the rest.
        if (m_end_start_up)
            app.exit(0);
        // The core puts the service's name in front of this text: for a service called "broken"
        // the recorded failure reads "broken: cannot read its settings".
        if (m_fail)
            return make_error("cannot read its settings");
        return success();
    }
    void on_window_created(AppHandle&, Window& window) override {
        m_journal.push_back(m_name + ":created:" + window.label());
    }
    void on_window_event(AppHandle&, Window& window, const WindowEvent& event) override {
        // Other kinds of event leave no entry, so the expected journals need to name only the end
        // of a window.
        if (event.kind == WindowEventKind::Destroyed)
            m_journal.push_back(m_name + ":destroyed:" + window.label());
    }
    void on_exit(AppHandle&) override { m_journal.push_back(m_name + ":exit"); }
    void persist(AppHandle&) override { m_journal.push_back(m_name + ":persist"); }

  private:
    std::string m_name;
    std::vector<std::string>& m_journal;
    bool m_fail;
    bool m_end_start_up;
};

// Throws from the one hook it is told to.
class ThrowingService final : public Service {
  public:
    // Takes one of "initialize", "created", "event", "exit" or "persist". Any other text matches
    // no hook, which gives a service that never throws and a test that proves nothing.
    explicit ThrowingService(std::string hook) : m_hook(std::move(hook)) {}
    std::string name() const override { return "throwing"; }
    Result<void> initialize(AppHandle&) override {
        throw_from("initialize");
        return success();
    }
    void on_window_created(AppHandle&, Window&) override { throw_from("created"); }
    void on_window_event(AppHandle&, Window&, const WindowEvent&) override { throw_from("event"); }
    void on_exit(AppHandle&) override { throw_from("exit"); }
    void persist(AppHandle&) override { throw_from("persist"); }

  private:
    // Each hook passes its own name and only the matching one throws. The exception's text does
    // not come back in the start-up failure, which reads "throwing: its start threw".
    void throw_from(const std::string& hook) const {
        if (hook == m_hook)
            throw std::runtime_error(hook + " failed");
    }
    std::string m_hook;
};

struct Fixture {
    // Owned by the core once the constructor has run, so it is valid only as long as `core` is.
    FakeBackend* backend;
    std::shared_ptr<AppCore> core;
    std::vector<std::string> journal;

    Fixture() {
        auto owned = std::make_unique<FakeBackend>();
        // Taken before the move below, which leaves `owned` empty.
        backend = owned.get();
        core = std::make_shared<AppCore>(configuration(), std::vector<std::string>{"velmora"},
                                         std::move(owned));
    }
    // Opens a window and drops the requests made while it was opened, so a test that reads
    // requests() later sees only its own. A failed ASSERT here leaves this function but not the
    // calling test, which carries on without the window.
    void open(const std::string& label) {
        WindowConfig config;
        config.label = label;
        ASSERT_TRUE(core->create_window(config).ok());
        // The shell shows each new window once the services have seen it.
        ASSERT_EQ(backend->built[label]->requests(), std::vector<std::string>{"show"});
        backend->built[label]->clear_calls();
    }
    // Plays a page call arriving at the backend's handler. The message names no document and no
    // frame, and without `args` the argument text is "{}".
    std::shared_ptr<Settled> call(const std::string& label, const std::string& origin,
                                  const std::string& command,
                                  nlohmann::json args = nlohmann::json::object()) {
        // Shared with the recording callback, because the answer may come after this function has
        // returned. The tests of late answers read `done` first and settle the call afterwards.
        auto settled = std::make_shared<Settled>();
        backend->attached->handle_page_call(label, PageMessage{command, origin, args.dump()},
                                            testing::record(settled));
        return settled;
    }
    // A call from the document named `document`, or from frame `frame` inside it.
    std::shared_ptr<Settled> call_from(const std::string& document, uint64_t frame,
                                       const std::string& command, nlohmann::json args) {
        // The window is fixed to "main" and the origin to an accepted one, so a refusal comes from
        // the document, the frame or the arguments.
        PageMessage message{command, kSite, args.dump()};
        message.document = document;
        message.frame = frame;
        auto settled = std::make_shared<Settled>();
        backend->attached->handle_page_call("main", message, testing::record(settled));
        return settled;
    }
    // Returns the listener's id, which event_unlisten wants as `eventId`. It is not the handler
    // number: that one is chosen by the page and comes back in each delivery. A refused call fails
    // the test and gives 0.
    uint64_t listen_from(const std::string& document, uint64_t frame, const std::string& event,
                         uint64_t handler) {
        auto settled =
            call_from(document, frame, "event_listen",
                      {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
        // The streamed text is evaluated only when the expectation fails, so error() is not asked
        // of a successful outcome.
        EXPECT_TRUE(settled->outcome.ok()) << settled->outcome.error().message;
        return settled->outcome.ok() ? settled->outcome.value().get<uint64_t>() : 0;
    }
    // Clears the window's record first, so the result holds the deliveries of this one emit. Each
    // reads document/frame/handler:event, and the payload does not appear in it.
    std::vector<std::string> delivered_after_emit(const std::string& event) {
        backend->built["main"]->clear_calls();
        AppHandle(core).emit(event, true);
        return backend->built["main"]->deliveries();
    }
    // Like listen_from, but for any window and with no document named in the message.
    uint64_t listen(const std::string& label, const std::string& event, uint64_t handler) {
        auto settled =
            call(label, kSite, "event_listen",
                 {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
        EXPECT_TRUE(settled->outcome.ok());
        return settled->outcome.ok() ? settled->outcome.value().get<uint64_t>() : 0;
    }
};

// The journal is compared as a whole, so a service initialised twice, a setup run twice or a setup
// run between the two services would each fail here.
TEST(AppCore, initialises_services_in_order_then_runs_setup_once) {
    Fixture f;
    f.core->add_service(std::make_unique<JournalService>("first", f.journal));
    f.core->add_service(std::make_unique<JournalService>("second", f.journal));
    f.core->set_setup([&](AppHandle&) {
        f.journal.push_back("setup");
        return success();
    });
    f.backend->quit_status = 0;
    EXPECT_EQ(f.core->run(), 0);
    EXPECT_EQ(f.journal, (std::vector<std::string>{"first:init", "second:init", "setup"}));
}

// The exact journal shows two things: "later" was not reached, and "broken" got no exit hook,
// since it never finished starting. A requested exit differs, as the next test shows.
TEST(AppCore, a_service_that_fails_to_start_stops_the_program_before_any_window) {
    Fixture f;
    f.core->add_service(std::make_unique<JournalService>("broken", f.journal, true));
    f.core->add_service(std::make_unique<JournalService>("later", f.journal));
    bool setup_ran = false;
    f.core->set_setup([&](AppHandle&) {
        setup_ran = true;
        return success();
    });
    EXPECT_NE(f.core->run(), 0);
    EXPECT_FALSE(setup_ran);
    EXPECT_EQ(f.journal, (std::vector<std::string>{"broken:init"}));
}

// The service asks for the exit and succeeds, so the status is the 0 it asked for and its own exit
// hook runs. "placement" was never initialised and therefore gets no exit hook either.
TEST(AppCore, a_service_may_end_start_up_before_the_others_initialise) {
    Fixture f;
    f.core->add_service(std::make_unique<JournalService>("single", f.journal, false, true));
    f.core->add_service(std::make_unique<JournalService>("placement", f.journal));
    EXPECT_EQ(f.core->run(), 0);
    EXPECT_EQ(f.journal, (std::vector<std::string>{"single:init", "single:exit"}));
}

TEST(AppCore, a_failing_setup_ends_the_program_with_an_error_status) {
    Fixture f;
    f.core->set_setup([](AppHandle&) -> Result<void> { return make_error("no web view"); });
    EXPECT_NE(f.core->run(), 0);
}

// The core reports nothing itself: it says why start-up ended, and the top of the program writes
// the one line.
TEST(AppCore, says_which_step_of_start_up_failed_and_why) {
    using Stage = StartupFailure::Stage;
    // One way to start the program with the failure it should leave behind. `arrange` prepares a
    // fresh fixture before run().
    struct Case {
        const char* name;
        std::function<void(Fixture&)> arrange;
        // Empty when start-up should succeed. `message` is then null, and the loop moves on before
        // it would be read.
        std::optional<Stage> stage;
        const char* message;
    };
    // A failure while services are built carries the service's name in front, whether the start
    // returned an error or threw. A failure of the setup carries its message unchanged, as no
    // service is to blame.
    const Case cases[] = {
        {"a service does not start",
         [](Fixture& f) {
             f.core->add_service(std::make_unique<JournalService>("broken", f.journal, true));
         },
         Stage::build, "broken: cannot read its settings"},
        {"a service's start throws",
         [](Fixture& f) { f.core->add_service(std::make_unique<ThrowingService>("initialize")); },
         Stage::build, "throwing: its start threw"},
        {"the setup fails",
         [](Fixture& f) {
             // The setup runs only after the services, and this case has none, so the setup is the
             // first step that can fail.
             f.core->set_setup(
                 [](AppHandle&) -> Result<void> { return make_error("no web view"); });
         },
         Stage::setup, "no web view"},
        {"everything starts",
         [](Fixture& f) {
             f.core->add_service(std::make_unique<JournalService>("fine", f.journal));
             f.core->set_setup([](AppHandle&) { return success(); });
         },
         std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Services and setup stay with their core, so each case needs its own fixture.
        Fixture f;
        c.arrange(f);
        const int status = f.core->run();
        const auto& failure = f.core->startup_failure();
        if (!c.stage) {
            // Success is checked from both sides: status 0 and no failure recorded.
            EXPECT_EQ(status, 0);
            EXPECT_FALSE(failure.has_value());
            continue;
        }
        EXPECT_NE(status, 0);
        // Must stop the test when it fails, because the lines below dereference the value.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->stage, *c.stage);
        EXPECT_EQ(failure->error.message, c.message);
    }
}

// Follows two windows to the end. Closing "main" leaves "experience-1" open, so no quit status may
// be set yet. Closing the second one runs the exit hook and ends the program with 0.
TEST(AppCore, the_last_window_closing_exits_once_after_the_exit_hooks) {
    Fixture f;
    f.core->add_service(std::make_unique<JournalService>("svc", f.journal));
    std::optional<int> status_after_main;
    // The windows are opened from the setup, when the services have already started, so the
    // journal also shows each service hook for opening and closing them.
    f.core->set_setup([&](AppHandle&) {
        f.open("main");
        f.open("experience-1");
        f.backend->attached->handle_window_destroyed("main");
        status_after_main = f.backend->quit_status;
        f.backend->attached->handle_window_destroyed("experience-1");
        // A second request after the exit has begun. It must neither replace the status, so run()
        // still gives 0 and not 3, nor run the hooks again, so "svc:exit" appears once.
        f.core->exit(3);
        return success();
    });
    EXPECT_EQ(f.core->run(), 0);
    EXPECT_FALSE(status_after_main.has_value());
    EXPECT_EQ(f.journal, (std::vector<std::string>{"svc:init", "svc:created:main",
                                                   "svc:created:experience-1", "svc:destroyed:main",
                                                   "svc:destroyed:experience-1", "svc:exit"}));
}

// A hook runs inside the guard: its exception ends there, the services after it still get the
// same hook, and a caller waiting for the hooks (an installer's worker, for persist) gets its
// answer. A service whose start throws has not started.
TEST(AppCore, a_hook_that_throws_stops_at_the_guard_and_the_next_service_still_runs_its_own) {
    // `journal` is what the service after the throwing one should have recorded.
    struct Case {
        const char* hook;
        std::vector<std::string> journal;
    };
    // Every hook of the second service, in the order in which the setup below brings them about. A
    // throwing start gives an empty list instead, because the program stops before "next" is
    // initialised.
    const std::vector<std::string> whole = {"next:init", "next:created:main", "next:persist",
                                            "next:destroyed:main", "next:exit"};
    const Case cases[] = {
        {"created", whole}, {"event", whole},   {"persist", whole},
        {"exit", whole},    {"initialize", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hook);
        Fixture f;
        f.core->add_service(std::make_unique<ThrowingService>(c.hook));
        f.core->add_service(std::make_unique<JournalService>("next", f.journal));
        // Brings about each later hook once: opening the window gives "created", persist_state()
        // gives "persist", and destroying the only window gives the window event and then the
        // exit.
        f.core->set_setup([&](AppHandle& app) {
            f.open("main");
            app.persist_state();
            f.backend->attached->handle_window_destroyed("main");
            return success();
        });
        // A value run() is not expected to return, so if an exception did escape, the status check
        // below would fail as well.
        int status = -1;
        EXPECT_NO_THROW(status = f.core->run());
        // Only a throwing start counts as a failed program. An exception in a later hook leaves
        // the status at 0.
        EXPECT_EQ(status, std::string(c.hook) == "initialize" ? 1 : 0);
        EXPECT_EQ(f.journal, c.journal);
    }
}

TEST(AppCore, refuses_a_second_window_with_the_same_label) {
    Fixture f;
    f.open("main");
    WindowConfig again;
    again.label = "main";
    EXPECT_FALSE(f.core->create_window(again).ok());
}

// A web view that starts runs a message loop: a second creation of the same label there must
// not build a second window, and the first one must stay the registered one.
TEST(AppCore, refuses_a_label_whose_window_is_still_starting) {
    Fixture f;
    WindowConfig config;
    config.label = "experience-x";
    // Lets the hook act on the first build only. If the nested creation did reach the backend, the
    // hook would otherwise call itself without end.
    bool nested = false;
    // Optional, so that a hook that never ran is told apart from one that saw false: an empty
    // value does not equal `false`, and the checks below fail.
    std::optional<bool> nested_created;
    std::optional<bool> starting_inside;
    // Runs while the backend is building the window, which stands in for the message loop. At that
    // moment the label is marked as starting but has no registered window yet.
    f.backend->during_build = [&](const WindowConfig& building) {
        if (std::exchange(nested, true))
            return;
        starting_inside = AppHandle(f.core).window_starting(building.label);
        nested_created = f.core->create_window(building).ok();
    };
    auto created = f.core->create_window(config);
    ASSERT_TRUE(created.ok());
    EXPECT_EQ(nested_created, false);
    EXPECT_EQ(starting_inside, true);
    EXPECT_FALSE(AppHandle(f.core).window_starting("experience-x"));
    // One configuration reached the backend, so the nested attempt was refused before anything was
    // built and not undone afterwards.
    EXPECT_EQ(f.backend->configs.size(), 1u);
    EXPECT_EQ(f.core->get_window("experience-x"), *created);
}

TEST(AppCore, a_label_whose_start_failed_can_be_created_again) {
    Fixture f;
    WindowConfig config;
    config.label = "experience-x";
    f.backend->fail_builds = true;
    EXPECT_FALSE(f.core->create_window(config).ok());
    // The starting mark must go away on failure too. If it stayed, the retry below would be
    // refused as a label still starting.
    EXPECT_FALSE(AppHandle(f.core).window_starting("experience-x"));
    f.backend->fail_builds = false;
    EXPECT_TRUE(f.core->create_window(config).ok());
}

TEST(PolicyGate, refused_calls_reject_and_never_reach_the_handler) {
    Fixture f;
    int handled = 0;
    // Counts before it answers, so any call that gets past the policy shows, whatever its outcome.
    f.core->set_command_handler([&](AppHandle&, CommandRequest& request) {
        ++handled;
        request.responder.resolve(nullptr);
        return true;
    });
    f.open("main");
    f.open("other");
    struct Case {
        const char* label;
        const char* origin;
        const char* command;
    };
    // Each row breaks one condition: the scheme, the host, an origin of "null", a window that may
    // not use the command, and a command that the main window may not use even from the right
    // origin.
    const Case refused[] = {
        {"main", "http://learn.dunel.example", "window_close"},
        {"main", "https://evil.example", "window_minimize"},
        {"main", "null", "event_listen"},
        {"other", kSite, "window_minimize"},
        {"main", kSite, "window_start_dragging"},
    };
    for (const auto& c : refused) {
        // All rows send the same arguments, which suit event_listen. The others are refused on
        // name, window and origin, so what the arguments hold does not matter.
        auto settled = f.call(c.label, c.origin, c.command, {{"event", "x"}, {"handler", 1}});
        ASSERT_TRUE(settled->done);
        ASSERT_FALSE(settled->outcome.ok());
        EXPECT_EQ(settled->outcome.error().message,
                  std::string(c.command) + " not allowed by the access policy");
    }
    EXPECT_EQ(handled, 0);
    // An allowed call raises the count to 1, which proves that the 0 above came from the policy
    // and not from a handler that was never connected.
    EXPECT_TRUE(f.call("main", kSite, "window_minimize")->outcome.ok());
    EXPECT_EQ(handled, 1);
}

// Call numbers start again with every page, so an answer that arrives after its page has gone
// must not settle a call of the next one.
TEST(PageCalls, an_answer_for_a_page_that_has_gone_settles_nothing) {
    Fixture f;
    // Holds the responders so the test decides when each call is answered. The order is 0 for the
    // old page, 1 for the answer in flight, 2 for the new page and 3 for the last call.
    std::vector<Responder> kept;
    f.core->set_command_handler([&](AppHandle&, CommandRequest& request) {
        kept.push_back(request.responder);
        return true;
    });
    f.open("main");
    f.open("other");
    auto old_page = f.call("main", kSite, "window_minimize");
    // An answer on its way from a worker thread when the page goes.
    auto in_flight = f.call("main", kSite, "window_minimize");
    // Listening is handled without the command handler, which is why only two responders are kept
    // after three calls. This call belongs to another window, so the change of page in "main" must
    // not affect it.
    auto other_window = f.call("other", "https://learn.dunel.example", "event_listen",
                               {{"event", "x"}, {"target", {{"kind", "Any"}}}, {"handler", 1}});
    ASSERT_EQ(kept.size(), 2u);
    // Answers as a worker would, so the answer is queued while the old page is still there and
    // delivered only by the drain() after the page has changed.
    f.backend->main_thread = false;
    kept[1].resolve(nullptr);
    f.backend->main_thread = true;
    f.backend->attached->handle_document_changed("main");
    auto new_page = f.call("main", kSite, "window_minimize");
    ASSERT_EQ(kept.size(), 3u);
    // The other kind of late answer: given on the main thread, but after the change. Neither this
    // one nor the queued one may settle anything.
    kept[0].resolve(nullptr);
    f.backend->drain();
    EXPECT_FALSE(old_page->done);
    EXPECT_FALSE(in_flight->done);
    kept[2].resolve(nullptr);
    EXPECT_TRUE(new_page->done);
    EXPECT_TRUE(other_window->done);

    // A page's own answers, from any thread, reach it.
    auto later = f.call("main", kSite, "window_minimize");
    f.backend->main_thread = false;
    kept[3].reject("no");
    f.backend->main_thread = true;
    // An answer given off the main thread does not settle the call at once. It waits for the main
    // loop, which drain() plays.
    EXPECT_FALSE(later->done);
    f.backend->drain();
    ASSERT_TRUE(later->done);
    EXPECT_EQ(later->outcome.error().message, "no");
}

TEST(PolicyGate, an_allowed_name_the_handler_declines_is_rejected) {
    Fixture f;
    // Returning false means the name is unknown to the handler. The core then answers the call
    // itself, with "not found" and not with the policy's refusal, since the policy had let it
    // through.
    f.core->set_command_handler([](AppHandle&, CommandRequest&) { return false; });
    f.open("main");
    auto settled = f.call("main", kSite, "window_close");
    ASSERT_FALSE(settled->outcome.ok());
    EXPECT_EQ(settled->outcome.error().message, "command window_close not found");
}

TEST(Events, reach_every_listening_page_in_every_window_until_unlistened) {
    Fixture f;
    f.open("main");
    f.open("experience-1");
    uint64_t main_listener = f.listen("main", "update:progress", 11);
    f.listen("experience-1", "update:progress", 22);
    // Listens in the same window for another event. It must stay silent, so "main" shows one
    // delivery below and not two.
    f.listen("main", "window:maximized", 33);

    AppHandle(f.core).emit("update:progress", 50.0);
    EXPECT_EQ(f.backend->built["main"]->requests(),
              (std::vector<std::string>{"deliver_event(update:progress,50.0)"}));
    EXPECT_EQ(f.backend->built["experience-1"]->requests(),
              (std::vector<std::string>{"deliver_event(update:progress,50.0)"}));

    // Names the listener by the id that event_listen returned and not by the page's handler number
    // 11.
    EXPECT_TRUE(f.call("main", kSite, "event_unlisten",
                       {{"event", "update:progress"}, {"eventId", main_listener}})
                    ->outcome.ok());
    // A second unlisten finds nothing and changes nothing.
    EXPECT_TRUE(f.call("main", kSite, "event_unlisten",
                       {{"event", "update:progress"}, {"eventId", main_listener}})
                    ->outcome.ok());
    // Removes the delivery of the first emit, so an empty list means that the second one was not
    // delivered.
    f.backend->built["main"]->clear_calls();
    AppHandle(f.core).emit("update:progress", 100.0);
    EXPECT_TRUE(f.backend->built["main"]->requests().empty());
}

TEST(Events, a_new_document_starts_without_listeners) {
    Fixture f;
    f.open("main");
    f.listen("main", "update:error", 5);
    f.backend->attached->handle_document_changed("main");
    AppHandle(f.core).emit("update:error", "boom");
    EXPECT_TRUE(f.backend->built["main"]->requests().empty());
}

TEST(Events, a_document_back_from_the_history_cache_hears_its_listeners_again) {
    Fixture f;
    f.open("main");
    // Two document tokens of 32 hexadecimal digits each. The core keeps listeners under these
    // names, which is how a document can find its own again.
    const std::string first(32, 'a'), second(32, 'b');
    f.listen_from(first, 0, "window:maximized", 1);
    f.backend->attached->handle_document_changed("main");
    // The committed document has not yet said which it is: nobody hears the event.
    EXPECT_TRUE(f.delivered_after_emit("window:maximized").empty());
    // A call that names its document also tells the core which one is current, so the second
    // document needs no handle_document_shown.
    f.listen_from(second, 0, "window:maximized", 2);
    EXPECT_EQ(f.delivered_after_emit("window:maximized"),
              std::vector<std::string>{second + "/0/2:window:maximized"});
    // Back: the first document's scripts do not run again, but its listeners come back with it.
    f.backend->attached->handle_document_changed("main");
    f.backend->attached->handle_document_shown("main", first);
    EXPECT_EQ(f.delivered_after_emit("window:maximized"),
              std::vector<std::string>{first + "/0/1:window:maximized"});
    // Unloaded for good, a document takes its listeners with it.
    f.backend->attached->handle_document_gone("main", first);
    EXPECT_TRUE(f.delivered_after_emit("window:maximized").empty());
    // Showing the document again must not bring anything back, since being gone removed its
    // listeners and did not just silence them.
    f.backend->attached->handle_document_shown("main", first);
    EXPECT_TRUE(f.delivered_after_emit("window:maximized").empty());
}

TEST(Events, a_frame_hears_its_own_listeners_and_cannot_drop_its_documents) {
    Fixture f;
    f.open("main");
    const std::string document(32, 'c');
    f.backend->attached->handle_document_shown("main", document);
    const uint64_t top = f.listen_from(document, 0, "lesson:ping", 9);
    // The same callback number in a frame names a callback of the frame, not of the document.
    f.listen_from(document, 4, "lesson:ping", 9);
    EXPECT_EQ(
        f.delivered_after_emit("lesson:ping"),
        (std::vector<std::string>{document + "/0/9:lesson:ping", document + "/4/9:lesson:ping"}));
    // The frame names the document's listener by its correct id. The call succeeds, as any
    // unlisten that finds nothing does, but the listener stays.
    EXPECT_TRUE(
        f.call_from(document, 4, "event_unlisten", {{"event", "lesson:ping"}, {"eventId", top}})
            ->outcome.ok());
    // The same attempt from a different document. It too must remove nothing, and both deliveries
    // still follow below.
    EXPECT_TRUE(f.call_from(std::string(32, 'd'), 0, "event_unlisten",
                            {{"event", "lesson:ping"}, {"eventId", top}})
                    ->outcome.ok());
    EXPECT_EQ(f.delivered_after_emit("lesson:ping").size(), 2u);
    // Document and frame now match those that registered the listener, so it goes and the frame's
    // own listener stays.
    EXPECT_TRUE(
        f.call_from(document, 0, "event_unlisten", {{"event", "lesson:ping"}, {"eventId", top}})
            ->outcome.ok());
    EXPECT_EQ(f.delivered_after_emit("lesson:ping"),
              std::vector<std::string>{document + "/4/9:lesson:ping"});
}

TEST(Events, only_the_most_recent_documents_of_a_window_keep_their_listeners) {
    Fixture f;
    f.open("main");
    // Makes a different 32-digit token for each n from 0 to 9, by putting one digit after 31
    // letters. The index must stay inside the ten digits, so this needs kMaxDocumentsPerWindow to
    // be 9 or less.
    auto token = [](std::size_t n) { return std::string(31, 'e') + "0123456789"[n]; };
    // Runs one time more than the limit, so exactly one document, token(0), has to give way.
    // Handler numbers are n + 1, so token(1) is expected to answer with handler 2.
    for (std::size_t n = 0; n <= kMaxDocumentsPerWindow; ++n) {
        f.backend->attached->handle_document_changed("main");
        f.listen_from(token(n), 0, "window:maximized", n + 1);
    }
    f.backend->attached->handle_document_shown("main", token(1));
    EXPECT_EQ(f.delivered_after_emit("window:maximized"),
              std::vector<std::string>{token(1) + "/0/2:window:maximized"});
    // The oldest was pushed out when the newest came.
    f.backend->attached->handle_document_shown("main", token(0));
    EXPECT_TRUE(f.delivered_after_emit("window:maximized").empty());
}

TEST(Events, a_call_that_names_no_valid_document_is_refused) {
    Fixture f;
    f.open("main");
    // Upper-case letters, characters that are not hexadecimal, and 65 valid digits. The last shows
    // that the length is limited even when each character is allowed.
    for (const char* document : {"ABCDEF", "not hex",
                                 "0123456789abcdef0123456789abcdef0123456789abcdef"
                                 "0123456789abcdef0"}) {
        // `target` is left out, which event_listen accepts, so the refusal is about the document.
        auto settled = f.call_from(document, 0, "event_listen",
                                   {{"event", "window:maximized"}, {"handler", 1}});
        EXPECT_FALSE(settled->outcome.ok()) << document;
    }
}

TEST(Events, reject_event_names_outside_the_allowed_characters_or_length) {
    Fixture f;
    f.open("main");
    const std::string too_long(kMaxEventNameBytes + 1, 'a');
    // A million bytes still fit under the size limit of a page message, 1048576 bytes, so this
    // call is refused for its event name and not for its size.
    const std::string huge(1000000, 'a');
    for (const std::string& name : {std::string(), std::string("a b"), std::string("a\"b"),
                                    std::string("<script>"), std::string("x;y"), too_long, huge}) {
        auto settled = f.call("main", kSite, "event_listen", {{"event", name}, {"handler", 1}});
        // Cuts the name in the failure text, which could otherwise be a million characters long.
        EXPECT_FALSE(settled->outcome.ok()) << name.substr(0, 80);
    }
    EXPECT_TRUE(is_valid_event_name("window:maximized"));
    EXPECT_TRUE(is_valid_event_name("a-b/c_d"));
    // Exactly the limit is accepted, while `too_long` above has one byte more and is refused.
    EXPECT_TRUE(is_valid_event_name(std::string(kMaxEventNameBytes, 'a')));
}

TEST(Events, a_document_holds_a_bounded_number_of_listeners_and_frees_its_place_on_unlisten) {
    Fixture f;
    f.open("main");
    const std::string document(32, 'f');
    std::vector<uint64_t> ids;
    // Alternates between the document and its frame 1 and spreads the listeners over seven event
    // names, so the limit can be met only if all of them are counted together. The first one,
    // ids[0], is in frame 0 under "event:0", which the unlisten below relies on.
    for (std::size_t n = 0; n < kMaxListenersPerDocument; ++n)
        ids.push_back(f.listen_from(document, n % 2, "event:" + std::to_string(n % 7), n));
    // Frames count with their document.
    auto refused =
        f.call_from(document, 1, "event_listen", {{"event", "window:maximized"}, {"handler", 1}});
    ASSERT_FALSE(refused->outcome.ok());
    EXPECT_EQ(refused->outcome.error().message, "this document already holds " +
                                                    std::to_string(kMaxListenersPerDocument) +
                                                    " listeners");
    // Another document of the same window has a cap of its own.
    f.listen_from(std::string(32, '1'), 0, "window:maximized", 1);
    // The listen call just above made the other document current, so the first one has to be shown
    // again before its deliveries can be read.
    f.backend->attached->handle_document_shown("main", document);
    ASSERT_TRUE(
        f.call_from(document, 0, "event_unlisten", {{"event", "event:0"}, {"eventId", ids[0]}})
            ->outcome.ok());
    // Succeeds only because the unlisten freed one place; the same request was refused while the
    // document was full.
    f.listen_from(document, 0, "window:maximized", 2);
    // An event reaches only the listeners of its own name.
    EXPECT_EQ(f.delivered_after_emit("window:maximized"),
              std::vector<std::string>{document + "/0/2:window:maximized"});
}

// A window or a page call handled off the main thread would race the toolkit; checking builds
// stop at the first such call instead of corrupting state now and then.
TEST(MainThread, entry_points_end_the_program_when_called_from_another_thread) {
    VELMORA_DEATH_TEST_OF_THREAD_CHECKS();
    struct Case {
        // Has to match the name the check prints, because the expected death message is built from
        // it.
        const char* entry;
        std::function<void(Fixture&)> call;
    };
    const Case cases[] = {
        {"get_window", [](Fixture& f) { (void)AppHandle(f.core).get_window("main"); }},
        {"create_window",
         [](Fixture& f) {
             WindowConfig config;
             config.label = "late";
             (void)AppHandle(f.core).create_window(config);
         }},
        {"on_window_event",
         [](Fixture& f) {
             AppHandle(f.core).on_window_event("main", [](Window&, const WindowEvent&) {});
         }},
        {"handle_page_call", [](Fixture& f) { (void)f.call("main", kSite, "window_minimize"); }},
        {"handle_window_event",
         [](Fixture& f) {
             f.backend->attached->handle_window_event("main",
                                                      WindowEvent{WindowEventKind::Focused});
         }},
        {"handle_window_destroyed",
         [](Fixture& f) { f.backend->attached->handle_window_destroyed("main"); }},
        {"handle_document_changed",
         [](Fixture& f) { f.backend->attached->handle_document_changed("main"); }},
        {"handle_document_shown",
         [](Fixture& f) {
             f.backend->attached->handle_document_shown("main", std::string(32, 'a'));
         }},
        {"handle_document_gone",
         [](Fixture& f) {
             f.backend->attached->handle_document_gone("main", std::string(32, 'a'));
         }},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.open("main");
        // Set only after the window is open, since opening it goes through entry points that have
        // the same check.
        f.backend->main_thread = false;
        // The call runs in a child process, which is the one that ends. The test itself goes on to
        // the next case.
        EXPECT_DEATH(c.call(f), std::string(c.entry) + " called off the main thread") << c.entry;
    }
}

TEST(MainThread, work_from_other_threads_reaches_windows_through_the_main_loop) {
    Fixture f;
    f.open("main");
    f.listen("main", "update:progress", 7);
    f.backend->main_thread = false;
    // Called as from a worker, so the emit may only queue its work. The empty list checked next
    // shows that no window was touched from this thread.
    AppHandle(f.core).emit("update:progress", 1);
    EXPECT_TRUE(f.backend->built["main"]->requests().empty());
    f.backend->main_thread = true;
    f.backend->drain();
    EXPECT_EQ(f.backend->built["main"]->requests(),
              std::vector<std::string>{"deliver_event(update:progress,1)"});
}

// The first answer wins. A later one is dropped without an error, so a handler that answers twice
// cannot settle a page's call twice.
TEST(Responder, settles_once) {
    int calls = 0;
    Responder responder([&](Result<nlohmann::json>) { ++calls; });
    responder.resolve(nullptr);
    responder.reject("late");
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace velmora::shell
