/*
 * Checks the border between page text and program, in both directions. An incoming message is
 * judged in a fixed order: first whether its name arrived whole and short enough, then the access
 * policy, then the size, form and depth of its arguments, and only then the command handler. App
 * sends messages through the fake backend and counts those that reach the handler, and
 * outcome_text turns each result into one string for the tables to compare. The last tests cover
 * the JSON sent back to the page, including bytes that are not valid UTF-8.
 */
#include "config/app_config.hpp"
#include "shell/app_core.hpp"
#include "shell/page_message.hpp"

#include "../support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::shell {
namespace {

using testing::FakeBackend;
using testing::Settled;

constexpr const char* kSite = "https://learn.dunel.example";
constexpr const char* kElsewhere = "https://evil.example";
// Starts with a space because it follows the command name. As a plain pointer it cannot be added
// to a bare literal, so the strings joined to it below carry the `s` suffix.
constexpr const char* kPolicyRefusal = " not allowed by the access policy";
// The number is written out, so the sentence the page receives is fixed to the letter.
const std::string kTooLarge = "the message is larger than 1048576 bytes";
const std::string kTooDeep = "nested deeper than 64 levels";

// Arrays inside each other, so nested(2) is "[[]]". The text is two bytes per level: 150000 levels
// take 300000 bytes, which is below the size limit, so such a message is refused for its depth
// alone.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// An application on a fake backend with the main window open; its command handler counts what
// reaches it and throws for `window_close`, as a handler with a fault would.
struct App {
    // Owned by `core` after the constructor, so it must not be used once the core is gone.
    FakeBackend* backend;
    std::shared_ptr<AppCore> core;
    int handled = 0;

    App() {
        config::DeploymentSettings settings;
        settings.site_origin = kSite;
        settings.site_origin_www = "https://www.learn.dunel.example";
        settings.hosting_origin = "https://host.dunel.example";
        auto owned = std::make_unique<FakeBackend>();
        backend = owned.get();
        core = std::make_shared<AppCore>(config::make_app_configuration(settings, "2.0.1").value(),
                                         std::vector<std::string>{"velmora"}, std::move(owned));
        // The handler holds `this`, so an App has to stay where it was built: a copy or a moved
        // one would leave the handler counting in the old object.
        core->set_command_handler([this](AppHandle&, CommandRequest& request) {
            // Comes before the throw, so a call whose handler fails is counted as having reached
            // it.
            ++handled;
            if (request.name == "window_close")
                throw std::runtime_error("a fault in the handler");
            request.responder.resolve(nullptr);
            return true;
        });
        WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(core->create_window(main).ok());
        // Drops what opening the window recorded, so a test can later require that the window
        // received nothing.
        backend->built["main"]->clear_calls();
    }

    // Each call must be answered before this returns, refused ones included. The handler here
    // answers at once, so a call that is not done has been lost.
    std::shared_ptr<Settled> call(const PageMessage& message) {
        auto settled = std::make_shared<Settled>();
        backend->attached->handle_page_call("main", message, testing::record(settled));
        EXPECT_TRUE(settled->done) << "the call never settled";
        return settled;
    }
};

// Puts the two kinds of outcome into one text: a null result becomes "resolved null", and a
// refusal becomes "rejected " with its message.
std::string outcome_text(const std::shared_ptr<Settled>& settled) {
    return settled->outcome ? "resolved " + settled->outcome.value().dump()
                            : "rejected " + settled->outcome.error().message;
}

TEST(PageBoundary, judges_each_message_by_name_and_origin_before_reading_its_arguments) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        PageMessage message;
        std::string expected;
        // Tells a refusal by the core from one by the handler, which the text of the outcome alone
        // could not prove.
        bool reaches_handler;
    };
    // A valid JSON string that is over the limit by its two quotation marks, even before the name
    // is counted.
    const std::string over = "\"" + std::string(kMaxPageMessageBytes, 'a') + "\"";
    // Names are compared byte for byte, and the `s` suffix keeps the bytes after a NUL in the
    // literal. From a refused origin, huge or deep arguments still give the policy's answer, so
    // they are not examined first. The fourth member marks a message whose arguments were held
    // back: its text is empty, yet the answer speaks of size and not of bad JSON. The depth limit
    // lies between the rows with 64 and 65 levels, and an object around the arrays does not hide
    // them.
    const Case cases[] = {
        {"plain call", {"window_minimize", kSite, "{}"}, "resolved null", true},
        {"NUL inside the name",
         {"window_minimize\0anything"s, kSite, "{}"},
         "rejected window_minimize\0anything"s + kPolicyRefusal,
         false},
        {"NUL at the end of the name",
         {"window_minimize\0"s, kSite, "{}"},
         "rejected window_minimize\0"s + kPolicyRefusal,
         false},
        {"name with a trailing space",
         {"window_minimize ", kSite, "{}"},
         "rejected window_minimize "s + kPolicyRefusal,
         false},
        {"name in another case",
         {"Window_Minimize", kSite, "{}"},
         "rejected Window_Minimize"s + kPolicyRefusal,
         false},
        {"prefix of a name",
         {"window_min", kSite, "{}"},
         "rejected window_min"s + kPolicyRefusal,
         false},
        {"oversize from a refused origin",
         {"window_minimize", kElsewhere, over},
         "rejected window_minimize"s + kPolicyRefusal,
         false},
        {"deep nesting from a refused origin",
         {"window_minimize", kElsewhere, nested(200000)},
         "rejected window_minimize"s + kPolicyRefusal,
         false},
        {"oversize",
         {"window_minimize", kSite, over},
         "rejected invalid args for command `window_minimize`: " + kTooLarge,
         false},
        {"held back by the relay as oversize",
         {"window_minimize", kSite, "", true},
         "rejected invalid args for command `window_minimize`: " + kTooLarge,
         false},
        {"nested 65 levels",
         {"window_minimize", kSite, nested(65)},
         "rejected invalid args for command `window_minimize`: " + kTooDeep,
         false},
        {"nested 150000 levels (300 KB)",
         {"launch_experience", kSite, nested(150000)},
         "rejected invalid args for command `launch_experience`: " + kTooDeep,
         false},
        {"deep nesting inside an object",
         {"event_emit", kSite, "{\"payload\":" + nested(100) + "}"},
         "rejected invalid args for command `event_emit`: " + kTooDeep,
         false},
        {"nested 64 levels", {"window_minimize", kSite, nested(64)}, "resolved null", true},
        {"not JSON",
         {"window_minimize", kSite, "{\"a\":"},
         "rejected invalid args for command `window_minimize`: not a JSON text",
         false},
        {"empty text",
         {"window_minimize", kSite, ""},
         "rejected invalid args for command `window_minimize`: not a JSON text",
         false},
        {"event name with a NUL",
         {"event_listen", kSite, R"({"event":"window:maximized\u0000x","handler":1})"},
         "rejected invalid args `event` for command `event_listen`: an event name holds only "
         "letters, digits, '-', '/', ':' and '_', at most 64 of them",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        App app;
        auto settled = app.call(c.message);
        EXPECT_EQ(outcome_text(settled), c.expected);
        EXPECT_EQ(app.handled, c.reaches_handler ? 1 : 0);
        // The answer goes back through the call's own callback, so the window must see no request,
        // whether the call was accepted or refused.
        EXPECT_TRUE(app.backend->built["main"]->requests().empty());
    }
}

// What a page-side sender counted is compared with what arrived: the engine's conversion to UTF-8
// stops at the first unpaired surrogate, so "window_minimize\udc00x" arrives as "window_minimize"
// with a count of 17 units.
TEST(PageBoundary, a_name_is_looked_up_only_when_it_arrived_exactly_as_the_page_wrote_it) {
    using namespace std::string_literals;
    // Does not repeat the name, unlike the policy's refusal, and so shows that the call was
    // stopped before the name was looked up. The answer for a name that is too long works the same
    // way.
    const std::string malformed =
        "rejected a command name that is not well-formed text is not allowed by the access policy";
    const std::string too_long = "rejected a command name longer than " +
                                 std::to_string(kMaxCommandNameBytes) +
                                 " bytes is not allowed by the access policy";
    struct Case {
        const char* what;
        std::string name;
        // The length the page counted, in UTF-16 units. Without a count the comparison is skipped
        // and the name is judged as it arrived.
        std::optional<std::size_t> units;
        std::string expected;
    };
    // "window_minimize" has 15 units, so with any other count it is refused, even though the name
    // that arrived is an allowed one. A look-alike letter takes two or three bytes but one unit:
    // the count of 15 agrees, and the policy refuses the name because it is a different one. At
    // exactly kMaxCommandNameBytes a name still gets as far as the policy; a longer one does not.
    const Case cases[] = {
        {"whole name", "window_minimize", 15, "resolved null"},
        {"cut at a lone low surrogate", "window_minimize", 17, malformed},
        {"cut at a lone high surrogate at the end", "window_minimize", 16, malformed},
        {"cut before anything", "", 2, malformed},
        {"counted longer than it can be", "window_minimize", 1000, malformed},
        {"counted shorter", "window_minimize", 3, malformed},
        {"bytes that are not UTF-8", "window_minimize\xed\xb0\x80"s, 16, malformed},
        {"Cyrillic look-alike letter", "window_minimiz\xd0\xb5"s, 15,
         "rejected window_minimiz\xd0\xb5"s + kPolicyRefusal},
        {"full-width look-alike letters", "\xef\xbd\x97indow_minimize"s, 15,
         "rejected \xef\xbd\x97indow_minimize"s + kPolicyRefusal},
        {"NUL kept whole", "window_minimize\0x"s, 17,
         "rejected window_minimize\0x"s + kPolicyRefusal},
        {"over-long name", "window_minimize" + std::string(kMaxCommandNameBytes, 'x'),
         15 + kMaxCommandNameBytes, too_long},
        {"longest name the program reads",
         "window_minimize" + std::string(kMaxCommandNameBytes - 15, 'x'), kMaxCommandNameBytes,
         "rejected window_minimize" + std::string(kMaxCommandNameBytes - 15, 'x') + kPolicyRefusal},
        {"no count from the transport", "window_minimize", std::nullopt, "resolved null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        App app;
        PageMessage message{c.name, kSite, "{}"};
        message.command_units = c.units;
        // The true length of "{}", so the arguments cannot be the cause of a refusal here.
        message.args_units = 2;
        EXPECT_EQ(outcome_text(app.call(message)), c.expected);
        EXPECT_EQ(app.handled, c.expected == "resolved null" ? 1 : 0);
    }
}

TEST(PageBoundary, argument_text_cut_on_the_way_is_refused_after_the_policy) {
    using namespace std::string_literals;
    App app;
    // "{}" followed by an unpaired surrogate and more text arrives as "{}" alone.
    PageMessage cut{"window_minimize", kSite, "{}"};
    // Agrees with the name, which leaves the arguments as the only part that was cut.
    cut.command_units = 15;
    // The page counted 8 units but 2 arrived. What is left is valid JSON and would run the command
    // if the counts were not compared.
    cut.args_units = 8;
    EXPECT_EQ(outcome_text(app.call(cut)),
              "rejected invalid args for command `window_minimize`: the argument text is not "
              "well-formed");
    // The same damaged arguments from another origin. The policy's refusal has to come first, so
    // that page learns nothing about its arguments.
    PageMessage refused = cut;
    refused.origin = kElsewhere;
    EXPECT_EQ(outcome_text(app.call(refused)), "rejected window_minimize"s + kPolicyRefusal);
    EXPECT_EQ(app.handled, 0);
}

TEST(PageMessageText, counts_utf16_units_of_well_formed_utf8_only) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        // Empty when the bytes are not well-formed UTF-8, which is different from the 0 of an
        // empty text.
        std::optional<std::size_t> units;
    };
    // Characters of one, two and three bytes count as one unit, and a character of four bytes
    // counts as two, the surrogate pair it needs in UTF-16. A NUL counts like any other character.
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\0"s, 1},
        {"\xc3\xa9", 1},
        {"\xe2\x82\xac", 1},
        {"\xf0\x9f\x98\x80", 2},
        {"\xed\xa0\x80", std::nullopt},     // an encoded high surrogate
        {"\xed\xb0\x80", std::nullopt},     // an encoded low surrogate
        {"\xc0\xaf", std::nullopt},         // over-long form of '/'
        {"\xe0\x80\xaf", std::nullopt},     // over-long form of '/'
        {"\xf4\x90\x80\x80", std::nullopt}, // past U+10FFFF
        {"\xc3", std::nullopt},             // cut inside a character
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf16_length(c.text), c.units) << ::testing::PrintToString(c.text);
}

TEST(PageBoundary, the_size_cap_counts_the_name_and_the_argument_text_in_bytes) {
    App app;
    const std::string name = "window_minimize";
    // Makes a JSON string that fills the message to `total` bytes together with the name. For a
    // total of 100 that is 83 letters, 2 quotation marks and 15 bytes of name. `total` must be at
    // least 17, or the subtraction wraps around.
    auto text_of = [&](std::size_t total) {
        return "\"" + std::string(total - name.size() - 2, 'a') + "\"";
    };
    // A message of exactly the limit is accepted, and one more byte below is refused.
    EXPECT_EQ(outcome_text(app.call({name, kSite, text_of(kMaxPageMessageBytes)})),
              "resolved null");
    EXPECT_EQ(outcome_text(app.call({name, kSite, text_of(kMaxPageMessageBytes + 1)})),
              "rejected invalid args for command `window_minimize`: " + kTooLarge);
    // Two bytes of UTF-8 each: half as many characters already reach the cap.
    std::string accents;
    // Half the limit times two bytes is the whole limit, so the quotation marks and the name push
    // it over. A count of characters would see about half and let it pass.
    for (std::size_t i = 0; i < kMaxPageMessageBytes / 2; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(outcome_text(app.call({name, kSite, "\"" + accents + "\""})),
              "rejected invalid args for command `window_minimize`: " + kTooLarge);
}

// The page gets a fixed sentence and not the exception's own text. The second call uses the same
// App, so it also shows that the exception left the core able to answer.
TEST(PageBoundary, a_fault_inside_a_call_rejects_it_and_the_program_answers_the_next) {
    App app;
    auto failed = app.call({"window_close", kSite, "{}"});
    EXPECT_EQ(outcome_text(failed), "rejected the call failed inside the program");
    EXPECT_EQ(outcome_text(app.call({"window_minimize", kSite, "{}"})), "resolved null");
}

TEST(PageBoundary, a_fault_in_one_window_event_hook_leaves_the_others_running) {
    App app;
    int later = 0;
    // Registered before the counting hook, so if the exception ended a pass in that order, `later`
    // would stay 0.
    AppHandle(app.core).on_window_event(
        "main", [](Window&, const WindowEvent&) { throw std::runtime_error("broken hook"); });
    AppHandle(app.core).on_window_event("main", [&](Window&, const WindowEvent&) { ++later; });
    app.backend->attached->handle_window_event("main", WindowEvent{WindowEventKind::Resized});
    EXPECT_EQ(later, 1);
}

TEST(PageJson, writes_invalid_utf8_as_replacement_characters_instead_of_throwing) {
    // Holds three faults: two bytes that cannot occur in UTF-8 and a first byte with nothing after
    // it. Each becomes one replacement character, while the text around them stays. By default,
    // the JSON library throws on such a string when writing it.
    const std::string broken = "bad \xff\xfe text \xc3";
    std::string text;
    ASSERT_NO_THROW(text = to_page_json(nlohmann::json{{"error", broken}}));
    EXPECT_EQ(text, "{\"error\":\"bad \xef\xbf\xbd\xef\xbf\xbd text \xef\xbf\xbd\"}");
}

// The page scripts read these members; the build gives them the same names.
TEST(PageJson, a_reply_names_its_call_and_carries_either_the_value_or_the_refusal) {
    using Json = nlohmann::json;
    EXPECT_EQ(page_reply(7, Json{{"shown", true}}),
              Json::parse(R"({"__velmoraReply":{"id":7,"ok":true,"value":{"shown":true}}})"));
    // A null result still writes its `value` member, so a successful reply has the same shape
    // whatever it carries.
    EXPECT_EQ(page_reply(8, Json(nullptr)),
              Json::parse(R"({"__velmoraReply":{"id":8,"ok":true,"value":null}})"));
    EXPECT_EQ(page_reply(9, make_error("window_close not allowed by the access policy")),
              Json::parse(R"({"__velmoraReply":{"id":9,"ok":false,)"
                          R"("error":"window_close not allowed by the access policy"}})"));
    // The same outcome without the call's id and the outer member that page_reply adds.
    EXPECT_EQ(page_outcome(make_error("no")), Json::parse(R"({"ok":false,"error":"no"})"));
    // The payload travels as text: "true" stays a string in the message and does not become a JSON
    // boolean.
    EXPECT_EQ(page_event(5, "window:maximized", "true"),
              Json::parse(R"({"__velmoraEvent":{"handler":5,"event":"window:maximized",)"
                          R"("payload":"true"}})"));
}

TEST(PageJson, events_with_invalid_utf8_still_reach_the_listening_page) {
    App app;
    // Names no target, which is accepted, and the ASSERT below makes sure that a listener exists
    // before the event is sent.
    auto listened = app.call({"event_listen", kSite, R"({"event":"update:error","handler":4})"});
    ASSERT_TRUE(listened->outcome.ok());
    // The broken byte must cost neither the emit nor the delivery: the page receives the text with
    // a replacement character in its place.
    ASSERT_NO_THROW(AppHandle(app.core).emit("update:error", "disk \xff full"));
    EXPECT_EQ(app.backend->built["main"]->requests(),
              std::vector<std::string>{"deliver_event(update:error,\"disk \xef\xbf\xbd full\")"});
}

} // namespace
} // namespace velmora::shell
