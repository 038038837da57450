/*
 * Tests the per-window decision whether a download is saved, put to the learner as a question, or
 * refused. accountable_origin works out which site answers for a file from the page and file
 * addresses; judge rules on an origin, on whether the learner's gesture started the download, and
 * on the time. A question stays open until answer() settles it, and open questions, past answers
 * and recent downloads all affect later verdicts.
 */
#include "config/download_consent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::config {
namespace {

using Verdict = DownloadConsent::Verdict;
using namespace std::chrono_literals;

const std::string kSite = "https://learn.example";
const std::string kWww = "https://www.learn.example";
const std::string kOther = "https://other.example";

// The two origins given here are the app's own; a download from elsewhere counts as a foreign
// site.
DownloadConsent consent() {
    return DownloadConsent({kSite, kWww});
}

// Gives readable text, so that a failed check prints the verdict in words instead of a raw enum
// value.
const char* name_of(Verdict verdict) {
    switch (verdict) {
    case Verdict::Save:
        return "save";
    case Verdict::AskForeignSite:
        return "ask (foreign site)";
    case Verdict::AskManyDownloads:
        return "ask (many downloads)";
    case Verdict::Refuse:
        return "refuse";
    }
    return "?";
}

// One step of a window's life: a download, or the learner's answer to the open question.
struct Step {
    std::string origin;
    bool gesture = false;
    // Counted from the start of the case, not from the step before.
    std::chrono::seconds at{0};
    Verdict expected = Verdict::Save;
    // When set, the step is the learner answering instead of a download.
    std::optional<bool> answer;
};

Step download(std::string origin, bool gesture, std::chrono::seconds at, Verdict expected) {
    return Step{std::move(origin), gesture, at, expected, std::nullopt};
}

// The gesture, time and verdict are fillers here: the loop does not read them when an answer is
// set.
Step learner(std::string origin, bool allowed) {
    return Step{std::move(origin), false, 0s, Verdict::Save, allowed};
}

TEST(DownloadConsent, decides_each_download_of_a_window_in_turn) {
    // The times show how the one-minute window slides. In the case spread over more than a minute,
    // the download at 60s passes because the one at 0s is exactly 60s old and has dropped out, and
    // 90s passes as 30s drops out. At 100s the saves at 59s, 60s and 90s still count, so a fourth
    // needs a question. The site and its www form share one count, and an allowed foreign site is
    // not held to it.
    struct Case {
        std::string label;
        std::vector<Step> steps;
    } cases[] = {
        {"the app's own downloads by gesture are never counted",
         {download(kSite, true, 0s, Verdict::Save), download(kSite, true, 1s, Verdict::Save),
          download(kSite, true, 2s, Verdict::Save), download(kWww, true, 3s, Verdict::Save),
          download(kSite, true, 4s, Verdict::Save)}},
        {"three scripted downloads a minute, then a question",
         {download(kSite, false, 0s, Verdict::Save), download(kWww, false, 1s, Verdict::Save),
          download(kSite, false, 2s, Verdict::Save),
          download(kSite, false, 3s, Verdict::AskManyDownloads),
          // Asked already: more downloads meanwhile are refused without a second question.
          download(kSite, false, 4s, Verdict::Refuse),
          // The learner's own clicks still work.
          download(kSite, true, 5s, Verdict::Save), learner(kSite, true),
          download(kSite, false, 6s, Verdict::Save), download(kSite, false, 7s, Verdict::Save)}},
        {"a blocked burst stays blocked, but clicks still save",
         {download(kSite, false, 0s, Verdict::Save), download(kSite, false, 1s, Verdict::Save),
          download(kSite, false, 2s, Verdict::Save),
          download(kSite, false, 3s, Verdict::AskManyDownloads), learner(kSite, false),
          download(kSite, false, 4s, Verdict::Refuse), download(kSite, true, 5s, Verdict::Save)}},
        {"scripted downloads spread over more than a minute are not a burst",
         {download(kSite, false, 0s, Verdict::Save), download(kSite, false, 30s, Verdict::Save),
          download(kSite, false, 59s, Verdict::Save), download(kSite, false, 60s, Verdict::Save),
          download(kSite, false, 90s, Verdict::Save),
          download(kSite, false, 100s, Verdict::AskManyDownloads)}},
        {"another site is asked for every time until the learner answers",
         {download(kOther, true, 0s, Verdict::AskForeignSite),
          download(kOther, true, 1s, Verdict::Refuse), learner(kOther, true),
          download(kOther, false, 2s, Verdict::Save), download(kOther, false, 3s, Verdict::Save),
          download(kOther, false, 4s, Verdict::Save), download(kOther, false, 5s, Verdict::Save)}},
        {"a blocked site stays blocked; the app keeps its own allowance",
         {download(kOther, true, 0s, Verdict::AskForeignSite), learner(kOther, false),
          download(kOther, true, 1s, Verdict::Refuse), download(kSite, false, 2s, Verdict::Save)}},
        {"an answer for one site says nothing of another",
         {download(kOther, true, 0s, Verdict::AskForeignSite), learner(kOther, true),
          download("https://third.example", true, 1s, Verdict::AskForeignSite)}},
        {"a page without an origin is asked for",
         {download("null", true, 0s, Verdict::AskForeignSite)}},
        {"the same host on another port is another site",
         {download("https://learn.example:8444", true, 0s, Verdict::AskForeignSite)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new gate for each case, because it remembers recent downloads and answers.
        auto gate = consent();
        // Times are passed in rather than read from a clock, so a minute passes without waiting.
        const auto start = DownloadConsent::Clock::time_point{} + 1000s;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // Tests that an answer is present, not that it is yes: learner(kSite, false) takes
            // this branch too, and the value itself is read by *step.answer.
            if (step.answer) {
                ASSERT_TRUE(gate.asking());
                gate.answer(step.origin, *step.answer);
                EXPECT_FALSE(gate.asking());
                continue;
            }
            EXPECT_STREQ(name_of(gate.judge(step.origin, step.gesture, start + step.at)),
                         name_of(step.expected));
        }
    }
}

TEST(DownloadConsent, judges_a_file_made_by_another_site_by_that_site) {
    // A blob address carries the origin that made it, so a blob of kOther inside an app page is
    // charged to kOther. For the other kinds of address the page decides, wherever the file lies.
    // A page without an origin of its own, such as about:blank, gives `null`, which judge treats
    // as a foreign site.
    struct Case {
        std::string page;
        std::string file;
        std::string expected;
    } cases[] = {
        {kSite + "/course/1", kSite + "/files/notes.pdf", kSite},
        // An app page may link to files anywhere: the page is what counts.
        {kSite + "/course/1", "https://cdn.example/notes.pdf", kSite},
        {kSite + "/course/1", "data:text/plain,hello", kSite},
        {kSite + "/course/1", "blob:" + kSite + "/6d1c8f0e", kSite},
        // A frame of another site inside the app's page made the file.
        {kSite + "/course/1", "blob:" + kOther + "/6d1c8f0e", kOther},
        {kOther + "/page", kSite + "/files/notes.pdf", kOther},
        {kOther + "/page", "blob:" + kOther + "/6d1c8f0e", kOther},
        {"about:blank", "data:text/plain,hello", "null"},
    };
    auto gate = consent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page + " " + c.file);
        EXPECT_EQ(gate.accountable_origin(c.page, c.file), c.expected);
    }
}

} // namespace
} // namespace velmora::config
