// What a Windows build tells the update service about itself.

#include "update/address.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

TEST(CheckParameters, windows_build_asks_for_the_windows_target_and_its_platform_key) {
    const CheckParameters params = current_check_parameters("2.0.1");
    EXPECT_EQ(params.target, "windows");
    EXPECT_EQ(params.arch, "x86_64");
    const auto keys = params.platform_keys();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.back(), "windows-x86_64");
    if (keys.size() == 2) {
        EXPECT_EQ(keys.front(), "windows-x86_64-" + params.bundle_type);
    }
}

} // namespace
} // namespace velmora::update
