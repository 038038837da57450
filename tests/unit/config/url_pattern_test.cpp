/*
 * Checks the URL pattern matcher against a shared data file and then against cases of its own. For
 * each data entry, check_entry builds a pattern, works out what every component should read, and
 * compares the results of test() and exec() with the expected match. Entries the C++ API or
 * std::regex cannot express are skipped by index. The later tests cover the patterns of the access
 * policy, which must stay on one origin, and then groups, letter case, long inputs, copies and the
 * splitting of a pattern text.
 */
#include "config/url_pattern.hpp"

#include "test_data.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace velmora::config {
namespace {

using nlohmann::json;

json load_test_data() {
    return testing::load_test_data("urlpatterntestdata.json");
}

// The same names serve as keys in the JSON data and in the lookup functions below, so they must
// stay in step with both.
const std::array<const char*, 8> k_components = {"protocol", "username", "password", "hostname",
                                                 "port",     "pathname", "search",   "hash"};

// A key that is missing leaves its field unset, which is not the same as an empty text: an unset
// component of a pattern can become "*" or come from the base URL, while an empty one in
// exactly_empty_components stays empty.
UrlPatternInit init_from_json(const json& object) {
    UrlPatternInit init;
    // The pointers lead into init, so the map may be used only inside this function.
    const std::map<std::string, std::optional<std::string>*> fields = {
        {"protocol", &init.protocol}, {"username", &init.username}, {"password", &init.password},
        {"hostname", &init.hostname}, {"port", &init.port},         {"pathname", &init.pathname},
        {"search", &init.search},     {"hash", &init.hash},         {"baseURL", &init.base_url}};
    for (const auto& [key, target] : fields) {
        if (object.contains(key)) {
            *target = object[key].get<std::string>();
        }
    }
    return init;
}

const std::string& pattern_component(const UrlPattern& pattern, const std::string& name) {
    if (name == "protocol") {
        return pattern.protocol();
    }
    if (name == "username") {
        return pattern.username();
    }
    if (name == "password") {
        return pattern.password();
    }
    if (name == "hostname") {
        return pattern.hostname();
    }
    if (name == "port") {
        return pattern.port();
    }
    if (name == "pathname") {
        return pattern.pathname();
    }
    if (name == "search") {
        return pattern.search();
    }
    // Any name not handled above ends here, so a misspelt name would read the hash without notice.
    return pattern.hash();
}

const UrlPatternComponentResult& result_component(const UrlPatternResult& result,
                                                  const std::string& name) {
    const std::map<std::string, const UrlPatternComponentResult*> map = {
        {"protocol", &result.protocol}, {"username", &result.username},
        {"password", &result.password}, {"hostname", &result.hostname},
        {"port", &result.port},         {"pathname", &result.pathname},
        {"search", &result.search},     {"hash", &result.hash}};
    // An unknown name throws here. The reference points into the result passed in, which has to
    // outlive it.
    return *map.at(name);
}

// The pieces of a URL that a base URL hands down, as the data's harness reads them.
std::map<std::string, std::string> base_url_components(const std::string& base) {
    std::map<std::string, std::string> out;
    // exec() of a catch-all pattern reports the parsed components without pattern escaping.
    auto any = UrlPattern::create(UrlPatternInit{});
    auto result = any->exec(base);
    if (!result.ok() || !result->has_value()) {
        // A base that cannot be parsed gives an empty map, and the caller then reads each
        // component as empty.
        return out;
    }
    for (const char* name : k_components) {
        out[name] = result_component(**result, name).input;
    }
    return out;
}

// Entries that this implementation does not run, with the reason. Each is listed by index into
// the data file; the test checks that every listed entry still holds the pattern written here.
struct Skip {
    // The entry's pattern in the compact form that dump() writes, compared character by character.
    const char* pattern;
    // For the reader only; the test does not look at it.
    const char* reason;
};

// The raw strings use the delimiter j because some patterns contain a closing parenthesis followed
// by a quote, which would end a plain raw string.
const std::map<int, Skip> k_skipped = {
    {211,
     {R"j([{"pathname":"/foo/bar"}])j",
      "a dictionary input with a separate base URL: the C++ API has no such call"}},
    {281,
     {R"j([{"pathname":"/foo"},"https://example.com"])j",
      "a dictionary pattern with a separate base URL: the C++ API has no such call"}},
    // std::regex follows the older ECMAScript grammar, not the "v" flag that URL patterns use.
    {199,
     {R"j([{"pathname":"/(\\m)"}])j",
      "the v flag refuses the identity escape \\m; std::regex accepts it"}},
    {350,
     {R"j([{"pathname":"/([[a-z]--a])"}])j",
      "class set subtraction (--) of the v flag: std::regex has no set operations"}},
    {351,
     {R"j([{"pathname":"/([\\d&&[0-1]])"}])j",
      "class set intersection (&&) of the v flag: std::regex has no set operations"}},
};

struct Outcome {
    // Counts the entries that were run, whether or not their checks held; failures are reported by
    // the test framework.
    int passed = 0;
    int skipped = 0;
};

void check_entry(int index, const json& entry) {
    // An empty argument list stands for a call without arguments, which is the same as one empty
    // dictionary.
    const json args = entry["pattern"].empty() ? json::array({json::object()}) : entry["pattern"];
    UrlPatternOptions options;
    std::optional<std::string> base;
    // The arguments after the pattern can be a base URL, options, or both in that order. With two
    // arguments an object is the options; with three, an object in second place sits where the
    // base belongs.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i == 1 && args.size() > 2 && args[1].is_object()) {
            // Script reads a dictionary in the base URL's place as the text "[object Object]".
            base = "[object Object]";
            break;
        }
        if (args[i].is_string()) {
            base = args[i].get<std::string>();
        } else if (args[i].is_object()) {
            options.ignore_case = args[i].value("ignoreCase", false);
        }
    }
    // A dictionary pattern takes its base from its own baseURL field, so the separate base is
    // passed only with a text. The view refers to base, which lives until the end of this
    // function.
    const auto pattern =
        args[0].is_string()
            ? UrlPattern::create(args[0].get<std::string>(),
                                 base ? std::optional<std::string_view>(*base) : std::nullopt,
                                 options)
            : UrlPattern::create(init_from_json(args[0]), options);

    const json expected_obj = entry.value("expected_obj", json::object());
    // A text in place of an object marks an entry whose pattern must be refused, and there is then
    // nothing more to compare.
    if (expected_obj.is_string()) {
        EXPECT_FALSE(pattern.ok()) << "entry " << index << " should not compile";
        return;
    }
    // A failed assertion leaves only this function, so the loop over the data goes on with the
    // next entry.
    ASSERT_TRUE(pattern.ok()) << "entry " << index << ": " << pattern.error().message;

    // Components that must be empty where the general rules below would give something else.
    const std::vector<std::string> empty_components =
        entry.value("exactly_empty_components", std::vector<std::string>{});
    const auto is_exactly_empty = [&](const std::string& name) {
        return std::find(empty_components.begin(), empty_components.end(), name) !=
               empty_components.end();
    };
    std::optional<std::string> pattern_base = base;
    if (args[0].is_object() && args[0].contains("baseURL")) {
        pattern_base = args[0]["baseURL"].get<std::string>();
    }
    // Worked out after the entries that must not compile have returned.
    const auto base_components =
        pattern_base ? base_url_components(*pattern_base) : std::map<std::string, std::string>{};
    // For each component, the ones that come before it in a URL. If a dictionary names one of
    // those, the base no longer supplies the later component. With a pathname and a baseURL, for
    // example, the hostname still comes from the base, but the search becomes "*".
    const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
    // The first rule that fits wins: the value given in the data, exactly empty, the dictionary's
    // own text, an earlier component that cuts off the base, the base itself, and last the
    // wildcard. A changed order would give other expectations, since several rules can fit one
    // component.
    for (const std::string name : k_components) {
        std::string expected;
        if (expected_obj.contains(name)) {
            expected = expected_obj[name].get<std::string>();
        } else if (is_exactly_empty(name)) {
            expected = "";
        } else if (args[0].is_object() && args[0].contains(name) &&
                   !args[0][name].get<std::string>().empty()) {
            expected = args[0][name].get<std::string>();
        } else if (args[0].is_object() &&
                   std::any_of(earlier.at(name).begin(), earlier.at(name).end(),
                               [&](const std::string& c) { return args[0].contains(c); })) {
            expected = "*";
        } else if (pattern_base && name != "username" && name != "password") {
            // User name and password are left out here, so they stay "*" even when a base is
            // given.
            expected = base_components.count(name) != 0 ? base_components.at(name) : "";
        } else {
            expected = "*";
        }
        EXPECT_EQ(pattern_component(*pattern, name), expected)
            << "entry " << index << ", pattern of " << name;
    }

    // Such an entry only checks that the pattern compiles and reads back as expected.
    if (!entry.contains("inputs")) {
        return;
    }
    // No argument at all means an empty dictionary, as in script.
    const json inputs = entry["inputs"].empty() ? json::array({json::object()}) : entry["inputs"];
    std::optional<std::string> input_base;
    if (inputs.size() > 1) {
        input_base = inputs[1].get<std::string>();
    }
    // Refers to input_base, so that variable must not change while the view is in use.
    const auto base_view = input_base ? std::optional<std::string_view>(*input_base) : std::nullopt;
    // test() and exec() get the same input, so the checks below also show that they agree.
    const bool tested = inputs[0].is_string()
                            ? pattern->test(inputs[0].get<std::string>(), base_view)
                            : pattern->test(init_from_json(inputs[0]));
    const auto executed = inputs[0].is_string()
                              ? pattern->exec(inputs[0].get<std::string>(), base_view)
                              : pattern->exec(init_from_json(inputs[0]));
    // Comes before the check for a match because no match is a normal result and not an error.
    ASSERT_TRUE(executed.ok()) << "entry " << index;
    // A missing value becomes null, and anything that is not an object means that no match is
    // expected.
    const json expected_match = entry.value("expected_match", json());
    EXPECT_EQ(tested, expected_match.is_object()) << "entry " << index << ", test()";
    if (!expected_match.is_object()) {
        EXPECT_FALSE(executed->has_value()) << "entry " << index << ", exec()";
        return;
    }
    ASSERT_TRUE(executed->has_value()) << "entry " << index << ", exec()";
    for (const std::string name : k_components) {
        std::string expected_input;
        std::map<std::string, std::optional<std::string>> expected_groups;
        if (expected_match.contains(name)) {
            expected_input = expected_match[name]["input"].get<std::string>();
            for (const auto& [key, value] : expected_match[name]["groups"].items()) {
                // Null marks a group that took no part in the match, which must be kept apart from
                // a group that matched an empty text.
                expected_groups[key] =
                    value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
            }
        } else if (!is_exactly_empty(name)) {
            // A component the data leaves out was matched by a wildcard against nothing: its input
            // is empty and group "0" holds an empty text. An exactly empty component has no
            // wildcard and so no groups.
            expected_groups["0"] = "";
        }
        const auto& actual = result_component(**executed, name);
        EXPECT_EQ(actual.input, expected_input) << "entry " << index << ", input of " << name;
        // Whole maps are compared, so a group too many fails just like one that is missing.
        EXPECT_EQ(actual.groups, expected_groups) << "entry " << index << ", groups of " << name;
    }
}

TEST(UrlPatternConformance, agrees_with_the_shared_url_pattern_test_data) {
    const json data = load_test_data();
    Outcome outcome;
    for (int index = 0; index < static_cast<int>(data.size()); ++index) {
        const json& entry = data[static_cast<std::size_t>(index)];
        if (const auto skip = k_skipped.find(index); skip != k_skipped.end()) {
            // The skip list goes by position. If entries are added to the data or moved, this
            // fails instead of skipping the wrong one without notice.
            EXPECT_EQ(entry["pattern"].dump(), skip->second.pattern)
                << "skipped entry " << index << " moved";
            ++outcome.skipped;
            continue;
        }
        // Adds the entry's number and pattern to each failure reported inside check_entry.
        SCOPED_TRACE("entry " + std::to_string(index) + ": " + entry["pattern"].dump());
        check_entry(index, entry);
        ++outcome.passed;
    }
    std::cout << "url pattern test data: " << outcome.passed << " run, " << outcome.skipped
              << " skipped\n";
}

// --- The access policy's remote patterns
// -----------------------------------------------------------

struct PolicyCase {
    const char* pattern;
    const char* url;
    bool admitted;
};

// Found by the test framework through the namespace of PolicyCase, so it must stay beside that
// type. Without it a failure would show the raw bytes of the struct.
void PrintTo(const PolicyCase& policy_case, std::ostream* out) {
    *out << policy_case.pattern << " vs " << policy_case.url;
}

class RemotePattern : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RemotePattern, admits_only_the_named_https_origin) {
    const auto& param = GetParam();
    const auto pattern = compile_remote_url_pattern(param.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error().message;
    // An address that cannot be parsed, such as "not a url", simply does not match.
    EXPECT_EQ(pattern->test(param.url), param.admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, RemotePattern,
    ::testing::Values(
        // Any path, query and fragment on the named origin.
        PolicyCase{"https://localhost:8443/*", "https://localhost:8443/auth?x#y", true},
        PolicyCase{"https://localhost:8443/*", "https://localhost:8443/", true},
        PolicyCase{"https://localhost:8443/*", "https://localhost:8443", true},
        PolicyCase{"https://localhost:8443/*", "https://localhost:8443/play/42", true},
        PolicyCase{"https://localhost:8443/*", "HTTPS://LOCALHOST:8443/Auth", true},
        // User name and password are not part of the origin and the pattern leaves them open.
        PolicyCase{"https://localhost:8443/*", "https://user:pw@localhost:8443/", true},
        // Another port, scheme or host.
        PolicyCase{"https://localhost:8443/*", "https://localhost:8444/", false},
        PolicyCase{"https://localhost:8443/*", "https://localhost/", false},
        PolicyCase{"https://localhost:8443/*", "http://localhost:8443/", false},
        PolicyCase{"https://localhost:8443/*", "wss://localhost:8443/", false},
        PolicyCase{"https://localhost:8443/*", "https://evil.localhost:8443/", false},
        PolicyCase{"https://localhost:8443/*", "https://localhost.evil.test:8443/", false},
        PolicyCase{"https://localhost:8443/*", "https://localhost@evil.test:8443/", false},
        PolicyCase{"https://localhost:8443/*", "https://localhost:8443.evil.test/", false},
        PolicyCase{"https://localhost:8443/*", "https://localhost.:8443/", false},
        PolicyCase{"https://localhost:8443/*", "https://evil.test/?https://localhost:8443/", false},
        PolicyCase{"https://localhost:8443/*", "https://evil.test/#https://localhost:8443/", false},
        PolicyCase{"https://localhost:8443/*", "not a url", false},
        // A host without a port means the default port only.
        PolicyCase{"https://example.com/*", "https://example.com/", true},
        PolicyCase{"https://example.com/*", "https://example.com:443/auth", true},
        PolicyCase{"https://example.com/*", "https://EXAMPLE.COM/auth", true},
        PolicyCase{"https://example.com/*", "https://example.com:8443/", false},
        PolicyCase{"https://example.com/*", "https://example.com:80/", false},
        PolicyCase{"https://example.com/*", "http://example.com/", false},
        PolicyCase{"https://example.com/*", "https://www.example.com/", false},
        PolicyCase{"https://example.com/*", "https://example.com.evil.test/", false},
        PolicyCase{"https://example.com/*", "https://evil-example.com/", false},
        PolicyCase{"https://example.com/*", "https://example.com./", false},
        PolicyCase{"https://example.com/*", "https://example.com%2eevil.test/", false},
        // Look-alike hosts: an "a" with a diaeresis, and a Cyrillic "a".
        PolicyCase{"https://example.com/*", "https://ex\xC3\xA4mple.com/", false},
        PolicyCase{"https://example.com/*", "https://ex\xD0\xB0mple.com/", false},
        PolicyCase{"https://example.com/*", "https://xn--exmple-cua.com/", false},
        PolicyCase{"https://www.example.com/*", "https://www.example.com/play/1", true},
        PolicyCase{"https://www.example.com/*", "https://example.com/", false},
        // Adjustments act on the parsed parts: "?" after "*" is a modifier, not a query.
        PolicyCase{"https://example.com/*?", "https://example.com/a?q=1#h", true},
        PolicyCase{"https://example.com", "https://example.com/any/path?q#h", true},
        PolicyCase{"https://example.com/", "https://example.com/any/path?q#h", true},
        PolicyCase{"https://example.com/app", "https://example.com/app?q#h", true},
        PolicyCase{"https://example.com/app", "https://example.com/other", false},
        PolicyCase{"https://example.com/app?x=1", "https://example.com/app?x=1#h", true},
        PolicyCase{"https://example.com/app?x=1", "https://example.com/app?x=2", false},
        // An IDN host in the pattern is compared in its ASCII form.
        PolicyCase{"https://b\xC3\xBC"
                   "cher.example/*",
                   "https://xn--bcher-kva.example/x", true},
        PolicyCase{"https://b\xC3\xBC"
                   "cher.example/*",
                   "https://bucher.example/x", false}));

TEST(RemotePatternCompilation, fills_in_only_the_missing_parts) {
    // The text gives scheme, host, port and path, and those stay as written. The other four
    // components are opened to "*", so a query, a fragment or a user name does not stop a match.
    const auto pattern = compile_remote_url_pattern("https://localhost:8443/*");
    ASSERT_TRUE(pattern.ok());
    EXPECT_EQ(pattern->protocol(), "https");
    EXPECT_EQ(pattern->username(), "*");
    EXPECT_EQ(pattern->password(), "*");
    EXPECT_EQ(pattern->hostname(), "localhost");
    EXPECT_EQ(pattern->port(), "8443");
    EXPECT_EQ(pattern->pathname(), "/*");
    EXPECT_EQ(pattern->search(), "*");
    EXPECT_EQ(pattern->hash(), "*");
}

TEST(RemotePatternCompilation, refuses_a_text_without_scheme_or_with_a_bad_host) {
    // The first three have no scheme. The others have a space in the host, a port above 65535, and
    // an IPv6 bracket that is not closed.
    for (const char* text : {"example.com/*", "//example.com/*", "/*", "https://exa mple.com/*",
                             "https://example.com:99999/*", "https://[::1/*"}) {
        EXPECT_FALSE(compile_remote_url_pattern(text).ok()) << text;
    }
}

// --- Matching beyond the shared data
// --------------------------------------------------------------

TEST(UrlPatternMatching, reports_named_numeric_and_absent_groups) {
    // ":id(\\d+)" takes digits only, "{/:part}?" is an optional piece with its own slash, and the
    // final "*" has no name and is numbered "0".
    const auto pattern = UrlPattern::create("https://example.com/books/:id(\\d+){/:part}?/*");
    ASSERT_TRUE(pattern.ok()) << pattern.error().message;
    // After "12", ":part" stops at the next slash and takes "rest", so "of/it" is left for the
    // wildcard.
    const auto result = pattern->exec("https://example.com/books/12/rest/of/it");
    ASSERT_TRUE(result.ok() && result->has_value());
    const auto& groups = (*result)->pathname.groups;
    EXPECT_EQ(groups.at("id"), "12");
    EXPECT_EQ(groups.at("part"), "rest");
    EXPECT_EQ(groups.at("0"), "of/it");
    const auto without = pattern->exec("https://example.com/books/12/");
    ASSERT_TRUE(without.ok() && without->has_value());
    // The optional piece was not used, so its group is listed without a value instead of being
    // left out.
    EXPECT_EQ((*without)->pathname.groups.at("part"), std::nullopt);
    EXPECT_FALSE(pattern->test("https://example.com/books/x/"));
}

// A port that a dictionary does not name becomes a wildcard. In a text the host is written without
// a port, which means the default port, so 8443 is refused.
TEST(UrlPatternMatching, dictionary_pattern_leaves_the_port_open_but_the_text_form_does_not) {
    UrlPatternInit init;
    init.protocol = "https";
    init.hostname = "example.com";
    const auto from_dictionary = UrlPattern::create(init);
    const auto from_text = UrlPattern::create("https://example.com/*");
    ASSERT_TRUE(from_dictionary.ok() && from_text.ok());
    EXPECT_TRUE(from_dictionary->test("https://example.com:8443/"));
    EXPECT_FALSE(from_text->test("https://example.com:8443/"));
    EXPECT_TRUE(from_text->test("https://example.com/"));
}

TEST(UrlPatternMatching, ignore_case_applies_to_path_search_and_hash_only) {
    UrlPatternOptions options;
    options.ignore_case = true;
    const auto pattern =
        UrlPattern::create("https://example.com/Foo/:x/end?Q=1#Top", std::nullopt, options);
    ASSERT_TRUE(pattern.ok());
    // Path, query and fragment all differ from the pattern in letter case; the strict pattern
    // below refuses the same address.
    EXPECT_TRUE(pattern->test("https://example.com/fOO/bar/END?q=1#tOP"));
    const auto strict = UrlPattern::create("https://example.com/Foo/:x/end?Q=1#Top");
    EXPECT_FALSE(strict->test("https://example.com/fOO/bar/END?q=1#tOP"));
    EXPECT_TRUE(strict->test("https://example.com/Foo/bar/end?Q=1#Top"));
}

TEST(UrlPatternMatching, long_inputs_never_exhaust_the_stack) {
    // 1 << 20 is 1,048,576 characters, enough to exhaust the stack if each character cost one
    // level of recursion.
    const std::string long_path(1 << 20, 'a');
    const auto wildcard = compile_remote_url_pattern("https://example.com/*");
    ASSERT_TRUE(wildcard.ok());
    EXPECT_TRUE(wildcard->test("https://example.com/" + long_path));
    // A general expression gives no match past its input limit instead of recursing deeply.
    const auto expression = UrlPattern::create("https://example.com/:rest([a-z]+)");
    ASSERT_TRUE(expression.ok());
    // Shows that the expression itself works. The long path also consists of letters from a to z,
    // so its length is the only reason for the refusal below.
    EXPECT_TRUE(expression->test("https://example.com/abc"));
    EXPECT_FALSE(expression->test("https://example.com/" + long_path));
}

TEST(UrlPatternMatching, a_copy_outlives_its_source) {
    std::optional<UrlPattern> copy;
    {
        auto source = compile_remote_url_pattern("https://example.com/*");
        ASSERT_TRUE(source.ok());
        // The source is destroyed at the closing brace, so the copy must not refer to anything
        // inside it.
        copy = *source;
    }
    EXPECT_TRUE(copy->test("https://example.com/x"));
    EXPECT_FALSE(copy->test("https://example.org/x"));
}

TEST(ConstructorString, splits_components_as_given) {
    // ":pw" alone would read as a named group, so the separator is escaped.
    const auto init = parse_constructor_string("https://user\\:pw@example.com:8080/a/b?q=1#frag");
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init->protocol, "https");
    EXPECT_EQ(init->username, "user");
    EXPECT_EQ(init->password, "pw");
    EXPECT_EQ(init->hostname, "example.com");
    EXPECT_EQ(init->port, "8080");
    EXPECT_EQ(init->pathname, "/a/b");
    // The separators "?" and "#" are not part of the values.
    EXPECT_EQ(init->search, "q=1");
    EXPECT_EQ(init->hash, "frag");

    // A "?" after a group or wildcard is a modifier, so no query starts there.
    const auto modifier = parse_constructor_string("https://example.com/*?q=1");
    ASSERT_TRUE(modifier.ok());
    EXPECT_EQ(modifier->pathname, "/*?q=1");
    // No query was found, so the search is unset and not empty. The port is empty because a host
    // was given without one, which fixes it to the default.
    EXPECT_EQ(modifier->search, std::nullopt);
    EXPECT_EQ(modifier->port, "");

    // A text that starts with a path leaves scheme, host and port unset, so none of them is fixed
    // to an empty value.
    const auto relative = parse_constructor_string("/only/a/path");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative->protocol, std::nullopt);
    EXPECT_EQ(relative->hostname, std::nullopt);
    EXPECT_EQ(relative->port, std::nullopt);
    EXPECT_EQ(relative->pathname, "/only/a/path");
}

} // namespace
} // namespace velmora::config
