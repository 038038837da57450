/*
 * Checks which installed dictionaries spelling_languages picks for the user's list of language
 * names. Each table row gives both lists and the expected result, and the parameterized test
 * compares them as vectors, so order counts as well as content.
 */
#include "host/web_host_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::host {
namespace {

using Names = std::vector<std::string>;

struct SpellingCase {
    const char* what;
    Names locale;    // as the toolkit lists the user's language names
    Names available; // the dictionaries the spelling library has
    Names expected;
};

// This has to stay above kCases, which copies it during static initialization; within one file
// that runs in order of definition.
const Names kDebianDictionaries = {"de_AT", "de_DE", "en_GB", "en_US", "fr_FR", "pt_BR"};

// With en_US and then en in the locale list, en_US is found first and the later en does not add
// en_GB. With de alone, both German dictionaries are taken, in the order of the available list.
// Results keep the library's spelling, so en_US yields EN-us.
const SpellingCase kCases[] = {
    {"a territory's own dictionary, not its language's others",
     {"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"},
     kDebianDictionaries,
     {"en_US"}},
    {"a bare language takes every territory of it",
     {"de.UTF-8", "de", "C"},
     kDebianDictionaries,
     {"de_AT", "de_DE"}},
    {"a territory without a dictionary falls back to its bare language",
     {"fr_CA.UTF-8", "fr_CA", "fr.UTF-8", "fr", "C"},
     kDebianDictionaries,
     {"fr_FR"}},
    {"several languages keep the user's order",
     {"pt_BR", "pt", "en_GB", "en", "C"},
     kDebianDictionaries,
     {"pt_BR", "en_GB"}},
    {"no dictionary for the language: none",
     {"nl_NL.UTF-8", "nl_NL", "nl", "C"},
     kDebianDictionaries,
     {}},
    {"C and POSIX name no language", {"C", "POSIX"}, kDebianDictionaries, {}},
    {"hyphens and letter case in the library's names",
     {"en_US", "en", "C"},
     {"EN-us", "en-GB"},
     {"EN-us"}},
    {"a modifier's plain form is used",
     {"ca_ES@valencia", "ca_ES", "ca", "C"},
     {"ca", "ca_ES"},
     {"ca_ES", "ca"}},
    {"a territory's own dictionary stays first when its bare language comes later",
     {"en_GB", "de", "en", "C"},
     kDebianDictionaries,
     {"en_GB", "de_AT", "de_DE"}},
    {"nothing installed", {"en_US", "en", "C"}, {}, {}},
};

class SpellingLanguagesTest : public ::testing::TestWithParam<SpellingCase> {};

TEST_P(SpellingLanguagesTest, ChoosesTheDictionariesOfTheUsersLanguages) {
    const auto& c = GetParam();
    EXPECT_EQ(spelling_languages(c.locale, c.available), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Locales, SpellingLanguagesTest, ::testing::ValuesIn(kCases));

} // namespace
} // namespace velmora::host
