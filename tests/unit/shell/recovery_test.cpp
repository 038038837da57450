/*
 * Drives the window's recovery logic with a hand-moved clock and scripted events, with no real
 * browser, timer or network. The two small policies, retry waits and the crash limit, are checked
 * first on their own. The state machine is then run through stories: a step feeds it one event,
 * and the actions it returns are compared as text, together with the title bar state it reports.
 * Since the machine answers with a list of actions and the tests start no timers, a timer firing
 * is itself just another event in a story. The last tests check how addresses are sorted by
 * origin, how long a page counts as hung, and which navigation errors count as network failures.
 */
#include "shell/recovery.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Doubling gives 1, 2, 4, 8 and 16 seconds; the sixth wait would be 32 and is cut to 30. The last
// two calls show that the wait stays at that limit instead of growing or wrapping round.
TEST(RetryBackoff, waits_one_second_then_doubles_up_to_half_a_minute) {
    RetryBackoff backoff;
    std::vector<milliseconds> waits;
    // Six calls reach the limit, so eight are enough to see it hold.
    for (int i = 0; i < 8; ++i)
        waits.push_back(backoff.next());
    EXPECT_EQ(waits,
              (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                         seconds(16), seconds(30), seconds(30), seconds(30)}));
}

// Two waits are read after the reset, because the first alone would not show that doubling starts
// over as well.
TEST(RetryBackoff, starts_over_after_a_reset) {
    RetryBackoff backoff;
    // Ten calls go well past the limit, so the reset has to undo the capped state and not just one
    // step of it.
    for (int i = 0; i < 10; ++i)
        (void)backoff.next();
    backoff.reset();
    EXPECT_EQ(backoff.next(), seconds(1));
    EXPECT_EQ(backoff.next(), seconds(2));
}

// A clock the test moves by hand.
struct ManualClock {
    // Starts at the clock's epoch. The cases depend on the differences between times, so the
    // starting point does not matter.
    CrashRule::Clock::time_point now{};
    // The returned function captures this and reads now on every call, so later changes to now are
    // seen. The ManualClock must therefore outlive whatever holds the function, and must not be
    // moved or copied in its place.
    CrashRule::Now function() {
        return [this] { return now; };
    }
};

// An end stops counting once it is exactly 60 seconds old. Ends at 0, 30 and 60 seconds all
// reload, while ends at 0, 30 and 59 pause at the third. In the last case the ends fall at 0, 1, 2
// and 62 seconds: by the fourth, all the earlier ones are at least 60 seconds old, so it reloads.
TEST(CrashRule, pauses_on_the_third_end_within_a_minute_and_reloads_again_after_it) {
    using Action = CrashRule::Action;
    struct Case {
        const char* name;
        std::vector<seconds> gaps; // time before each end
        // Holds one action per gap. The whole lists are compared, so a missing or extra entry
        // fails the case too.
        std::vector<Action> expected;
    };
    const std::vector<Case> cases = {
        {"three quick ends",
         {seconds(0), seconds(5), seconds(5)},
         {Action::Reload, Action::Reload, Action::Pause}},
        {"spread over more than a minute",
         {seconds(0), seconds(30), seconds(30)},
         {Action::Reload, Action::Reload, Action::Reload}},
        {"one just inside the minute",
         {seconds(0), seconds(30), seconds(29)},
         {Action::Reload, Action::Reload, Action::Pause}},
        {"an early retry after the pause ends again at once",
         {seconds(0), seconds(1), seconds(1), seconds(5)},
         {Action::Reload, Action::Reload, Action::Pause, Action::Pause}},
        {"a retry a minute after the pause is a fresh start",
         {seconds(0), seconds(1), seconds(1), seconds(60)},
         {Action::Reload, Action::Reload, Action::Pause, Action::Reload}},
    };
    for (const auto& c : cases) {
        // Declared before the rule, which keeps a function pointing into it. A new pair for each
        // case keeps the ends of one case from counting in the next.
        ManualClock clock;
        CrashRule rule(clock.function());
        std::vector<Action> actions;
        for (auto gap : c.gaps) {
            // The clock moves before the end is reported, because a gap is the time leading up to
            // its end. The first gap is zero, so the first end falls at the starting time.
            clock.now += gap;
            actions.push_back(rule.on_terminated());
        }
        EXPECT_EQ(actions, c.expected) << c.name;
    }
}

// The machine's transitions, one event after another. Each case starts from a fresh window that
// opened the app's sign-in page, and checks the actions of every step and the title bar after it.
using Machine = RecoveryMachine;
using Act = Machine::Action;
using ActKind = Machine::Action::Kind;

// An origin without a trailing slash. The stories' predicate compares it for exact equality with
// the origin the machine extracts, so a slash here would make no page count as the app's.
const std::string kApp = "https://app.example";
const std::string kStart = kApp + "/auth";
// Stands for an address reached during a session. It differs from the start page, so a reload
// shows whether the machine remembered the last address or fell back to the first.
const std::string kDeep = kApp + "/play/7";
const std::string kOther = "https://other.example/page";
// The origin of the offline page, also without a slash. Stories add "/" or a path to get a page
// under it.
const std::string kLocal = "velmora://offline.localhost";

Act offline() {
    return Act{ActKind::ShowOfflinePage};
}
Act load(const std::string& url) {
    return Act{ActKind::Load, url};
}
Act end_process() {
    return Act{ActKind::EndWebProcess};
}
Act retry_in(milliseconds delay) {
    // The empty braces fill the url position, which a timer action does not use, so that the timer
    // and the delay can follow.
    return Act{ActKind::StartTimer, {}, Machine::Timer::Retry, delay};
}
Act stop_retry() {
    return Act{ActKind::StopTimer, {}, Machine::Timer::Retry};
}
Act hang_in(milliseconds delay) {
    return Act{ActKind::StartTimer, {}, Machine::Timer::Hang, delay};
}
Act stop_hang() {
    return Act{ActKind::StopTimer, {}, Machine::Timer::Hang};
}
// on is assigned by name, which leaves the url, timer and delay at their defaults.
Act title_bar(bool on) {
    Act act{ActKind::SetTitleBar};
    act.on = on;
    return act;
}
Act offer(bool on) {
    Act act{ActKind::SetHangOffer};
    act.on = on;
    return act;
}

// Actions are compared through this text, so it has to contain whatever matters for each kind. A
// field that is not printed here is not checked. For example, retry_in(seconds(2)) becomes "retry
// timer 2000 ms".
std::string describe(const Act& act) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new kind. The "?" after the switch covers a value outside the enumeration.
    switch (act.kind) {
    case ActKind::ShowOfflinePage:
        return "offline page";
    case ActKind::Load:
        return "load " + act.url;
    case ActKind::EndWebProcess:
        return "end web process";
    case ActKind::StartTimer:
        // The first piece is made a std::string because the conditional yields a plain character
        // pointer, and two of those cannot be joined with +.
        return std::string(act.timer == Machine::Timer::Retry ? "retry" : "hang") + " timer " +
               std::to_string(act.delay.count()) + " ms";
    case ActKind::StopTimer:
        return std::string("stop ") + (act.timer == Machine::Timer::Retry ? "retry" : "hang");
    case ActKind::SetTitleBar:
        return std::string("title bar ") + (act.on ? "on" : "off");
    case ActKind::SetHangOffer:
        return std::string("offer ") + (act.on ? "on" : "off");
    }
    return "?";
}

// Keeps the order of the actions, so comparing two texts also checks their sequence. An empty list
// gives "[]", which makes an unexpected action easy to read in a failure.
std::string describe(const std::vector<Act>& acts) {
    std::string text = "[";
    // The text already holds the opening bracket, so a size above one means an action came before
    // and a comma is due.
    for (const auto& act : acts)
        text += (text.size() > 1 ? ", " : "") + describe(act);
    return text + "]";
}

// One step: the event, then what must come of it.
struct Step {
    // Takes the machine and the clock as arguments, since steps are built before either exists.
    // The clock is passed along for events that need time to go by first.
    std::function<Machine::Decision(Machine&, ManualClock&)> event;
    std::vector<Act> actions;
    bool title_bar = false;
    bool handled = false; // checked for failed loads only
};

// The event runs long after this function has returned, so the lambda copies url and kind. A
// captured reference would dangle for temporaries such as kLocal + "/x". The expected actions go
// into the step, not into the lambda.
Step failed(const std::string& url, Machine::FailureKind kind, std::vector<Act> actions, bool bar,
            bool handled) {
    return {[=](Machine& m, ManualClock&) { return m.on_load_failed(url, kind); },
            std::move(actions), bar, handled};
}
// For failures the machine takes over itself, hence handled is true. The failure of a local
// address is also a network one but is left to the engine, so its story calls failed directly.
Step net_failed(const std::string& url, std::vector<Act> actions, bool bar) {
    return failed(url, Machine::FailureKind::Network, std::move(actions), bar, true);
}
// When a commit changes the title bar depends on what came before. Another site's commit turns it
// on at once, and the app's next commit turns it off. After an outage or a crash pause, the app's
// commit changes nothing and the bar goes at the finish.
Step committed(const std::string& url, std::vector<Act> actions, bool bar) {
    return {[=](Machine& m, ManualClock&) { return m.on_load_committed(url); }, std::move(actions),
            bar};
}
Step finished(std::vector<Act> actions, bool bar) {
    return {[](Machine& m, ManualClock&) { return m.on_load_finished(); }, std::move(actions), bar};
}
// A successful load of `url`: commit, then finish.
std::vector<Step> loaded(const std::string& url, std::vector<Act> at_finish, bool bar) {
    // A title bar that changes at the finish was the other way round until then.
    const bool before = at_finish.empty() ? bar : !bar;
    // With loaded(kStart, {title_bar(false)}, false), the commit expects no action and a title bar
    // still on, and the finish expects it to go off. Since the commit is expected to do nothing,
    // stories where it acts spell out both steps.
    return {committed(url, {}, before), finished(std::move(at_finish), bar)};
}
// Expects no actions and no title bar, so it fits only where the window is frameless. The machine
// does note the address: after kDeep and then a failing kOther, the retry loads kDeep, because
// another site's address is not one to come back to.
Step address(const std::string& url) {
    return {[=](Machine& m, ManualClock&) { return m.on_address_changed(url); }, {}, false};
}
// The machine limits crashes by the same clock. Steps of 0, 1 and 1 seconds put the ends at 0, 1
// and 2, so two reload and the third starts a 60-second pause. window_active tells whether the
// window had focus at that moment, which decides what the next focus event means.
Step crashed(seconds after, bool window_active, std::vector<Act> actions, bool bar) {
    return {[=](Machine& m, ManualClock& clock) {
                clock.now += after;
                return m.on_web_process_ended(Machine::EndCause::Crashed, window_active);
            },
            std::move(actions), bar};
}
// No actions are expected, even with the window active. After a Reload answer the machine has
// already asked for the load, so reacting to this end would load the page twice.
Step ended_by_request(std::vector<Act> actions, bool bar) {
    return {[](Machine& m, ManualClock&) {
                return m.on_web_process_ended(Machine::EndCause::Requested, true);
            },
            std::move(actions), bar};
}
// A first false starts a 3000 ms grace, and a repeated false does not start it again. A true
// within the grace just stops the timer; after the offer is shown, it takes back both the offer
// and the title bar.
Step responsive(bool answers, std::vector<Act> actions, bool bar) {
    return {[=](Machine& m, ManualClock&) { return m.on_responsiveness_changed(answers); },
            std::move(actions), bar};
}
// Wait hides the offer, keeps the title bar and starts the hang timer again with 10000 ms. Reload
// hides the offer, ends the process before loading the last app address, and removes the title
// bar. With no offer open, an answer yields nothing.
Step answer(Machine::HangAnswer choice, std::vector<Act> actions, bool bar) {
    return {[=](Machine& m, ManualClock&) { return m.on_hang_answer(choice); }, std::move(actions),
            bar};
}
// What is expected depends on whether an attempt is running. While a wait is pending, it is
// stopped and the page loads at once. During an attempt nothing is done yet, but the next failure
// waits 1 second instead of 4. With the app shown, nothing happens.
Step network(std::vector<Act> actions, bool bar) {
    return {[](Machine& m, ManualClock&) { return m.on_network_changed(); }, std::move(actions),
            bar};
}
// Matters only during a crash pause. If the window was active when it paused, it must lose focus
// before regaining it counts as the user's return. If it was inactive, the first focus retries.
Step focus(bool in, std::vector<Act> actions, bool bar) {
    return {[=](Machine& m, ManualClock&) { return m.on_focus(in); }, std::move(actions), bar};
}
// Delivers the firing directly and leaves the clock alone, so it also works for a timer that was
// already stopped. Such a late firing must yield no actions, as the story of a page answering
// within the grace checks.
Step timer(Machine::Timer which, std::vector<Act> actions, bool bar) {
    return {[=](Machine& m, ManualClock&) { return m.on_timer(which); }, std::move(actions), bar};
}

struct Story {
    const char* name;
    // Grouped so that loaded, which returns two steps, can stand beside braced lists of single
    // ones.
    std::vector<std::vector<Step>> steps; // groups, flattened in order
};

// One machine lives through the whole story, so each step starts from the state the previous ones
// left. A wrong step can therefore make later ones fail too, and the first failure reported is the
// one to look at.
void run(const Story& story) {
    // Must come before the machine, which holds a function reading it, so that it is destroyed
    // after the machine.
    ManualClock clock;
    Machine machine(
        kStart, [](const std::string& origin) { return origin == kApp; }, kLocal, clock.function());
    int index = 0;
    for (const auto& group : story.steps)
        for (const auto& step : group) {
            // Counts from one across groups, and a loaded entry counts as two steps. In the first
            // story, step 4 is the first retry.
            ++index;
            const auto decision = step.event(machine, clock);
            // Comparing text instead of the structures lets a failure show both lists in readable
            // form.
            EXPECT_EQ(describe(decision.actions), describe(step.actions))
                << story.name << ", step " << index;
            EXPECT_EQ(machine.title_bar(), step.title_bar) << story.name << ", step " << index;
            // Steps other than failed loads leave the expected value at false, so the machine must
            // report false for those events too.
            EXPECT_EQ(decision.handled, step.handled) << story.name << ", step " << index;
        }
}

using Failure = Machine::FailureKind;
using Answer = Machine::HangAnswer;
using Timer = Machine::Timer;

// An outage shows most of the rules at once. The first failure brings the offline page, a 1-second
// wait and the title bar. Failed attempts then wait 2 and 4 seconds without showing the page
// again, since it is still there. If the offline page's own process ends, the pending wait is
// stopped, the page is shown again and the schedule goes on with 2 seconds rather than 1.
TEST(RecoveryMachine, follows_the_page_through_outages_crashes_hangs_and_other_sites) {
    const std::vector<Story> stories = {
        {"no connection at start: offline page with the title bar, retries that wait longer, "
         "the start page back frameless",
         {{net_failed(kStart, {offline(), retry_in(seconds(1)), title_bar(true)}, true)},
          loaded(kLocal + "/", {}, true),
          {timer(Timer::Retry, {load(kStart)}, true),
           net_failed(kStart, {retry_in(seconds(2))}, true),
           timer(Timer::Retry, {load(kStart)}, true),
           net_failed(kStart, {retry_in(seconds(4))}, true),
           timer(Timer::Retry, {load(kStart)}, true)},
          loaded(kStart, {title_bar(false)}, false)}},
        {"lost connection mid-session: the address that failed is the one to come back to",
         {loaded(kStart, {}, false),
          {address(kDeep),
           net_failed(kDeep, {offline(), retry_in(seconds(1)), title_bar(true)}, true)},
          loaded(kLocal + "/", {}, true),
          {timer(Timer::Retry, {load(kDeep)}, true)},
          loaded(kDeep, {title_bar(false)}, false)}},
        {"a failure that is not the network's is left to the engine",
         {loaded(kStart, {}, false),
          {failed(kDeep, Failure::Other, {}, false, false),
           failed(kLocal + "/x", Failure::Network, {}, false, false)}}},
        {"a failed attempt of any kind keeps the offline page and plans the next one",
         {{net_failed(kStart, {offline(), retry_in(seconds(1)), title_bar(true)}, true),
           timer(Timer::Retry, {load(kStart)}, true),
           failed(kStart, Failure::Other, {retry_in(seconds(2))}, true, true)}}},
        {"a network change tries at once and starts the waits over",
         {{net_failed(kStart, {offline(), retry_in(seconds(1)), title_bar(true)}, true),
           timer(Timer::Retry, {load(kStart)}, true),
           net_failed(kStart, {retry_in(seconds(2))}, true),
           network({stop_retry(), load(kStart)}, true),
           net_failed(kStart, {retry_in(seconds(1))}, true)}}},
        {"a network change during an attempt waits for its outcome, then starts the waits over",
         {{net_failed(kStart, {offline(), retry_in(seconds(1)), title_bar(true)}, true),
           timer(Timer::Retry, {load(kStart)}, true),
           net_failed(kStart, {retry_in(seconds(2))}, true),
           timer(Timer::Retry, {load(kStart)}, true), network({}, true),
           net_failed(kStart, {retry_in(seconds(1))}, true)}}},
        {"a network change while the app is shown changes nothing",
         {loaded(kStart, {}, false), {network({}, false)}}},
        {"a crashed web process reloads the last address of the app",
         {loaded(kStart, {}, false),
          {address(kDeep)},
          loaded(kDeep, {}, false),
          {crashed(seconds(0), true, {load(kDeep)}, false)},
          loaded(kDeep, {}, false)}},
        {"a process the backend ended itself is not restarted",
         {loaded(kStart, {}, false), {ended_by_request({}, false)}}},
        {"the offline page's process ends: the page comes back on the same schedule",
         {{net_failed(kStart, {offline(), retry_in(seconds(1)), title_bar(true)}, true),
           crashed(seconds(0), true, {stop_retry(), offline(), retry_in(seconds(2))}, true)}}},
        {"a crash loop pauses with the title bar; focus regained after leaving retries",
         {loaded(kStart, {}, false),
          {crashed(seconds(0), true, {load(kStart)}, false),
           crashed(seconds(1), true, {load(kStart)}, false),
           crashed(seconds(1), true, {retry_in(seconds(60)), title_bar(true)}, true),
           // The focus the window had when it paused is not the user coming back.
           focus(true, {}, true), focus(false, {}, true),
           focus(true, {stop_retry(), load(kStart)}, true)},
          loaded(kStart, {title_bar(false)}, false)}},
        {"a crash loop in a window without focus: its first focus retries",
         {loaded(kStart, {}, false),
          {crashed(seconds(0), false, {load(kStart)}, false),
           crashed(seconds(1), false, {load(kStart)}, false),
           crashed(seconds(1), false, {retry_in(seconds(60)), title_bar(true)}, true),
           focus(true, {stop_retry(), load(kStart)}, true),
           // An attempt under way is not doubled by another focus.
           focus(false, {}, true), focus(true, {}, true)}}},
        {"a crash loop's pause ends by itself",
         {loaded(kStart, {}, false),
          {crashed(seconds(0), true, {load(kStart)}, false),
           crashed(seconds(1), true, {load(kStart)}, false),
           crashed(seconds(1), true, {retry_in(seconds(60)), title_bar(true)}, true),
           timer(Timer::Retry, {load(kStart)}, true)},
          loaded(kStart, {title_bar(false)}, false)}},
        {"focus outside a pause changes nothing",
         {loaded(kStart, {}, false), {focus(false, {}, false), focus(true, {}, false)}}},
        {"a hung page: after a grace the offer and the title bar; an answer takes both back",
         {loaded(kStart, {}, false),
          {responsive(false, {hang_in(milliseconds(3000))}, false), responsive(false, {}, false),
           timer(Timer::Hang, {offer(true), title_bar(true)}, true),
           responsive(true, {offer(false), title_bar(false)}, false)}}},
        {"a page that answers within the grace is never offered anything",
         {loaded(kStart, {}, false),
          {responsive(false, {hang_in(milliseconds(3000))}, false),
           responsive(true, {stop_hang()}, false), timer(Timer::Hang, {}, false)}}},
        {"waiting hides the offer, keeps the title bar and offers again later",
         {loaded(kStart, {}, false),
          {responsive(false, {hang_in(milliseconds(3000))}, false),
           timer(Timer::Hang, {offer(true), title_bar(true)}, true),
           answer(Answer::Wait, {offer(false), hang_in(milliseconds(10000))}, true),
           timer(Timer::Hang, {offer(true)}, true),
           answer(Answer::Wait, {offer(false), hang_in(milliseconds(10000))}, true),
           responsive(true, {stop_hang(), title_bar(false)}, false)}}},
        {"reloading a hung page ends its process and loads the last address of the app",
         {loaded(kStart, {}, false),
          {address(kDeep)},
          loaded(kDeep, {}, false),
          {responsive(false, {hang_in(milliseconds(3000))}, false),
           timer(Timer::Hang, {offer(true), title_bar(true)}, true),
           answer(Answer::Reload, {offer(false), end_process(), load(kDeep), title_bar(false)},
                  false),
           ended_by_request({}, false),
           // A second answer from a stale offer does nothing.
           answer(Answer::Reload, {}, false)},
          loaded(kDeep, {}, false)}},
        {"a hung page whose process crashes is restarted and its offer goes",
         {loaded(kStart, {}, false),
          {responsive(false, {hang_in(milliseconds(3000))}, false),
           timer(Timer::Hang, {offer(true), title_bar(true)}, true),
           crashed(seconds(0), true, {offer(false), load(kStart), title_bar(false)}, false)}}},
        {"a page of another site has the title bar; the app comes back frameless",
         {loaded(kStart, {}, false),
          {address(kOther), committed(kOther, {title_bar(true)}, true), finished({}, true)},
          {committed(kStart, {title_bar(false)}, false), finished({}, false)}}},
        {"a document without an origin of its own is not the app's",
         {loaded(kStart, {}, false),
          {committed("about:blank", {title_bar(true)}, true)},
          {committed("data:text/html,x", {}, true)}}},
        {"the offline page opened by the app is shown as it is",
         {loaded(kStart, {}, false), loaded(kLocal + "/", {}, false)}},
        {"a failed load of another site leads back to the app, not to the other site",
         {loaded(kStart, {}, false),
          {address(kDeep)},
          loaded(kDeep, {}, false),
          {address(kOther),
           net_failed(kOther, {offline(), retry_in(seconds(1)), title_bar(true)}, true)},
          loaded(kLocal + "/", {}, true),
          {timer(Timer::Retry, {load(kDeep)}, true)},
          loaded(kDeep, {title_bar(false)}, false)}},
        {"a crash while another site is shown restarts on the app's last page",
         {loaded(kStart, {}, false),
          {committed(kOther, {title_bar(true)}, true), finished({}, true),
           crashed(seconds(0), true, {load(kStart)}, true),
           committed(kStart, {title_bar(false)}, false), finished({}, false)}}},
    };
    for (const auto& story : stories)
        run(story);
}

TEST(RecoveryMachine, tells_the_app_the_local_content_and_other_places_apart) {
    using Place = Machine::Place;
    // No clock is passed, as sorting an address involves no time. No events are sent either, so
    // the answers rest on the address and the constructor's arguments.
    Machine machine(
        kStart, [](const std::string& origin) { return origin == kApp; }, kLocal);
    // The predicate matches exactly, so the upper-case host with port 443 counts as the app only
    // because the origin is normalised first. Another scheme or port is another origin. Text that
    // yields no origin, including an empty address, is Outside rather than an error.
    const std::vector<std::pair<std::string, Place>> cases = {
        {kStart, Place::App},
        {"https://APP.example:443/x?y#z", Place::App},
        {"http://app.example/", Place::Outside},
        {"https://app.example:8443/", Place::Outside},
        {"https://other.example/", Place::Outside},
        {kLocal + "/", Place::Local},
        {kLocal + "/deep/path?q", Place::Local},
        {"about:blank", Place::Outside},
        {"not a url", Place::Outside},
        {"", Place::Outside},
    };
    for (const auto& [url, place] : cases)
        EXPECT_EQ(machine.place_of(url), place) << url;
}

TEST(RecoveryMachine, knows_a_hung_page_until_it_answers_or_its_process_goes) {
    // The window ends a process known to hang when it closes, so the mark must follow the page.
    struct Case {
        const char* name;
        // Runs after the page was reported as not answering. Returned decisions are cast to void
        // because only the mark is checked here; the stories cover the actions.
        std::function<void(Machine&)> after_hang;
        bool unresponsive;
    };
    // Choosing to wait hides the offer but does not make the page responsive, so the mark stays.
    // It goes when the page answers, when a reload is chosen, or when the process crashes.
    const std::vector<Case> cases = {
        {"still hung", [](Machine& m) { (void)m.on_timer(Timer::Hang); }, true},
        {"waited for",
         [](Machine& m) {
             (void)m.on_timer(Timer::Hang);
             (void)m.on_hang_answer(Answer::Wait);
         },
         true},
        {"answers again", [](Machine& m) { (void)m.on_responsiveness_changed(true); }, false},
        {"reloaded",
         [](Machine& m) {
             (void)m.on_timer(Timer::Hang);
             (void)m.on_hang_answer(Answer::Reload);
         },
         false},
        {"its process crashed",
         [](Machine& m) { (void)m.on_web_process_ended(Machine::EndCause::Crashed, true); }, false},
    };
    for (const auto& c : cases) {
        Machine machine(
            kStart, [](const std::string& origin) { return origin == kApp; }, kLocal);
        // Makes sure the mark starts cleared. The cases expecting false would also pass if it were
        // never set, so the two expecting true are what prove that it is.
        EXPECT_FALSE(machine.unresponsive()) << c.name;
        (void)machine.on_responsiveness_changed(false);
        c.after_hang(machine);
        EXPECT_EQ(machine.unresponsive(), c.unresponsive) << c.name;
    }
}

// WebView2's navigation error statuses, by the numbers of WebView2.h: only the way to the site
// failing leads to the offline page.
TEST(FailureKindOfWebErrorStatus, counts_connections_names_time_outs_and_certificates_as_network) {
    using Kind = RecoveryMachine::FailureKind;
    struct Case {
        const char* name;
        // A plain int rather than an enumeration, so the table can also hold values outside the
        // known range, such as 19 and -1.
        int status;
        Kind kind;
    };
    // The network statuses are 1 to 7 and 9 to 13. An invalid response, 8, lies between them but
    // means a server was reached, so one range check from 1 to 13 would be wrong. Unknown values
    // count as Other, which keeps an unfamiliar status from bringing up the offline page by
    // itself.
    const Case cases[] = {
        {"unknown", 0, Kind::Other},
        {"certificate common name is incorrect", 1, Kind::Network},
        {"certificate expired", 2, Kind::Network},
        {"client certificate contains errors", 3, Kind::Network},
        {"certificate revoked", 4, Kind::Network},
        {"certificate is invalid", 5, Kind::Network},
        {"server unreachable", 6, Kind::Network},
        {"timeout", 7, Kind::Network},
        {"invalid server response", 8, Kind::Other},
        {"connection aborted", 9, Kind::Network},
        {"connection reset", 10, Kind::Network},
        {"disconnected", 11, Kind::Network},
        {"cannot connect", 12, Kind::Network},
        {"host name not resolved", 13, Kind::Network},
        {"operation canceled", 14, Kind::Other},
        {"redirect failed", 15, Kind::Other},
        {"unexpected error", 16, Kind::Other},
        {"authentication credentials required", 17, Kind::Other},
        {"proxy authentication required", 18, Kind::Other},
        {"a value of a later SDK", 19, Kind::Other},
        {"a value no SDK has", -1, Kind::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_kind_of_web_error_status(c.status), c.kind) << c.name;
}

} // namespace
} // namespace velmora::shell
