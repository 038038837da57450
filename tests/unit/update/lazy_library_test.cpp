/*
 * Opens a shared library at run time and binds its functions, checking that each failure names the
 * library or function at fault.
 */
#include "core/lazy_library.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace velmora {
namespace {

TEST(LazyLibrary, a_missing_library_is_named_in_the_error) {
    auto library = LazyLibrary::open("libvelmora-absent.so.0");
    ASSERT_FALSE(library);
    // `rfind` from position 0 can match only at the start, so this checks the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(library.error().message.rfind("cannot load libvelmora-absent.so.0: ", 0), 0u)
        << library.error().message;
}

TEST(LazyLibrary, binds_what_the_library_has_and_names_what_it_lacks) {
    auto library = LazyLibrary::open(VELMORA_LIBSODIUM_SONAME);
    ASSERT_TRUE(library) << library.error().message;

    decltype(&::sodium_version_string) version = nullptr;
    ASSERT_TRUE(library->bind(version, "sodium_version_string"));
    EXPECT_EQ(std::string(version()), std::string(::sodium_version_string()));

    void (*absent)() = nullptr;
    auto missing = library->bind(absent, "velmora_absent_function");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              std::string(VELMORA_LIBSODIUM_SONAME) + " has no function velmora_absent_function");
    // A failed bind must leave the caller's pointer null.
    EXPECT_EQ(absent, nullptr);
}

} // namespace
} // namespace velmora
