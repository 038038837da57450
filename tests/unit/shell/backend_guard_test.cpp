#include "fake_backend.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::shell {
namespace {

using testing::FakeBackend;

// A job that throws must stop at the backend's loop, whichever toolkit runs it, and the loop goes
// on with the next.
TEST(BackendGuard, a_throwing_queued_job_or_timer_stops_there_and_the_next_one_runs) {
    FakeBackend backend;
    std::vector<std::string> ran;
    backend.post_to_main([] { throw std::runtime_error("queued"); });
    backend.post_to_main([&] { ran.push_back("queued after"); });
    backend.start_timer(std::chrono::milliseconds(10), [] { throw std::runtime_error("timer"); });
    backend.start_timer(std::chrono::milliseconds(20), [&] { ran.push_back("timer after"); });
    EXPECT_NO_THROW(backend.drain());
    EXPECT_NO_THROW(backend.fire_timers());
    EXPECT_EQ(ran, (std::vector<std::string>{"queued after", "timer after"}));
}

} // namespace
} // namespace velmora::shell
