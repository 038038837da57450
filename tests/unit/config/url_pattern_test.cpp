#include "config/url_pattern.hpp"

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

// The shared test data holds lone UTF-16 surrogates in \u escapes, which the JSON library refuses.
// Strings reach a URL pattern as USVString, where they are U+FFFD, so do the same here.
std::string replace_lone_surrogate_escapes(const std::string& text) {
    const auto hex_at = [&](std::size_t i) -> int {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
            return -1;
        }
        return std::stoi(text.substr(i + 2, 4), nullptr, 16);
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] != 'u') {
            out += text.substr(i, 2);
            i += 2;
            continue;
        }
        const int unit = hex_at(i);
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const int low = high ? hex_at(i + 6) : -1;
        if (high && low >= 0xDC00 && low <= 0xDFFF) {
            out += text.substr(i, 12);
            i += 12;
        } else if (high || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out += text.substr(i, 6);
            i += 6;
        }
    }
    return out;
}

json load_test_data() {
    std::ifstream file(std::string(VELMORA_TESTDATA_DIR) + "/urlpatterntestdata.json");
    std::stringstream text;
    text << file.rdbuf();
    return json::parse(replace_lone_surrogate_escapes(text.str()));
}

const std::array<const char*, 8> k_components = {"protocol", "username", "password", "hostname",
                                                 "port",     "pathname", "search",   "hash"};

UrlPatternInit init_from_json(const json& object) {
    UrlPatternInit init;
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
    return pattern.hash();
}

const UrlPatternComponentResult& result_component(const UrlPatternResult& result,
                                                  const std::string& name) {
    const std::map<std::string, const UrlPatternComponentResult*> map = {
        {"protocol", &result.protocol}, {"username", &result.username},
        {"password", &result.password}, {"hostname", &result.hostname},
        {"port", &result.port},         {"pathname", &result.pathname},
        {"search", &result.search},     {"hash", &result.hash}};
    return *map.at(name);
}

// The pieces of a URL that a base URL hands down, as the data's harness reads them.
std::map<std::string, std::string> base_url_components(const std::string& base) {
    std::map<std::string, std::string> out;
    // exec() of a catch-all pattern reports the parsed components without pattern escaping.
    auto any = UrlPattern::create(UrlPatternInit{});
    auto result = any->exec(base);
    if (!result.ok() || !result->has_value()) {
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
    const char* pattern;
    const char* reason;
};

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
    int passed = 0;
    int skipped = 0;
};

void check_entry(int index, const json& entry) {
    const json args = entry["pattern"].empty() ? json::array({json::object()}) : entry["pattern"];
    UrlPatternOptions options;
    std::optional<std::string> base;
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
    const auto pattern =
        args[0].is_string()
            ? UrlPattern::create(args[0].get<std::string>(),
                                 base ? std::optional<std::string_view>(*base) : std::nullopt,
                                 options)
            : UrlPattern::create(init_from_json(args[0]), options);

    const json expected_obj = entry.value("expected_obj", json::object());
    if (expected_obj.is_string()) {
        EXPECT_FALSE(pattern.ok()) << "entry " << index << " should not compile";
        return;
    }
    ASSERT_TRUE(pattern.ok()) << "entry " << index << ": " << pattern.error().message;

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
    const auto base_components =
        pattern_base ? base_url_components(*pattern_base) : std::map<std::string, std::string>{};
    const std::map<std::string, std::vector<std::string>> earlier = {
        {"protocol", {}},
        {"hostname", {"protocol"}},
        {"port", {"protocol", "hostname"}},
        {"username", {}},
        {"password", {}},
        {"pathname", {"protocol", "hostname", "port"}},
        {"search", {"protocol", "hostname", "port", "pathname"}},
        {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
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
            expected = base_components.count(name) != 0 ? base_components.at(name) : "";
        } else {
            expected = "*";
        }
        EXPECT_EQ(pattern_component(*pattern, name), expected)
            << "entry " << index << ", pattern of " << name;
    }

    if (!entry.contains("inputs")) {
        return;
    }
    // No argument at all means an empty dictionary, as in script.
    const json inputs = entry["inputs"].empty() ? json::array({json::object()}) : entry["inputs"];
    std::optional<std::string> input_base;
    if (inputs.size() > 1) {
        input_base = inputs[1].get<std::string>();
    }
    const auto base_view = input_base ? std::optional<std::string_view>(*input_base) : std::nullopt;
    const bool tested = inputs[0].is_string()
                            ? pattern->test(inputs[0].get<std::string>(), base_view)
                            : pattern->test(init_from_json(inputs[0]));
    const auto executed = inputs[0].is_string()
                              ? pattern->exec(inputs[0].get<std::string>(), base_view)
                              : pattern->exec(init_from_json(inputs[0]));
    ASSERT_TRUE(executed.ok()) << "entry " << index;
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
                expected_groups[key] =
                    value.is_null() ? std::nullopt : std::optional(value.get<std::string>());
            }
        } else if (!is_exactly_empty(name)) {
            expected_groups["0"] = "";
        }
        const auto& actual = result_component(**executed, name);
        EXPECT_EQ(actual.input, expected_input) << "entry " << index << ", input of " << name;
        EXPECT_EQ(actual.groups, expected_groups) << "entry " << index << ", groups of " << name;
    }
}

TEST(UrlPatternConformance, agrees_with_the_shared_url_pattern_test_data) {
    const json data = load_test_data();
    Outcome outcome;
    for (int index = 0; index < static_cast<int>(data.size()); ++index) {
        const json& entry = data[static_cast<std::size_t>(index)];
        if (const auto skip = k_skipped.find(index); skip != k_skipped.end()) {
            EXPECT_EQ(entry["pattern"].dump(), skip->second.pattern)
                << "skipped entry " << index << " moved";
            ++outcome.skipped;
            continue;
        }
        SCOPED_TRACE("entry " + std::to_string(index) + ": " + entry["pattern"].dump());
        check_entry(index, entry);
        ++outcome.passed;
    }
    std::cout << "url pattern test data: " << outcome.passed << " run, " << outcome.skipped
              << " skipped\n";
}

} // namespace
} // namespace velmora::config
