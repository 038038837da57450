#include "shell/recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryBackoff, waits_one_second_then_doubles_up_to_half_a_minute) {
    RetryBackoff backoff;
    std::vector<milliseconds> waits;
    for (int i = 0; i < 8; ++i)
        waits.push_back(backoff.next());
    EXPECT_EQ(waits,
              (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                         seconds(16), seconds(30), seconds(30), seconds(30)}));
}

TEST(RetryBackoff, starts_over_after_a_reset) {
    RetryBackoff backoff;
    for (int i = 0; i < 10; ++i)
        (void)backoff.next();
    backoff.reset();
    EXPECT_EQ(backoff.next(), seconds(1));
    EXPECT_EQ(backoff.next(), seconds(2));
}

// A clock the test moves by hand.
struct ManualClock {
    CrashRule::Clock::time_point now{};
    CrashRule::Now function() {
        return [this] { return now; };
    }
};

TEST(CrashRule, pauses_on_the_third_end_within_a_minute_and_reloads_again_after_it) {
    using Action = CrashRule::Action;
    struct Case {
        const char* name;
        std::vector<seconds> gaps; // time before each end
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
        ManualClock clock;
        CrashRule rule(clock.function());
        std::vector<Action> actions;
        for (auto gap : c.gaps) {
            clock.now += gap;
            actions.push_back(rule.on_terminated());
        }
        EXPECT_EQ(actions, c.expected) << c.name;
    }
}

} // namespace
} // namespace velmora::shell
