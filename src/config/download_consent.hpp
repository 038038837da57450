#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace velmora::config {

// Decides, for one window, which downloads are saved at once and which wait for the learner's
// consent. The app's own pages save what the learner asks for, and a few files a minute that
// their scripts start by themselves; beyond that, and for every download from a page of any
// other site, the learner is asked first. An answer holds for that site in that window for as
// long as the window lives, and while one question is open no second one is put: a page that
// starts more downloads meanwhile has them refused.
class DownloadConsent {
  public:
    using Clock = std::chrono::steady_clock;

    // Downloads without a user gesture that the app's pages may start in one period unasked.
    static constexpr int kUnaskedPerPeriod = 3;
    static constexpr std::chrono::seconds kPeriod{60};

    enum class Verdict {
        Save,
        AskForeignSite,   // the page (or the script that made the file) is not the app's
        AskManyDownloads, // the app's page has started more than a few downloads by itself
        Refuse,           // the learner blocked this site here, or is being asked already
    };

    // `own_origins`: the app's origins, serialised as a browser does ("https://host:port").
    explicit DownloadConsent(std::vector<std::string> own_origins);

    // The origin a download is judged by: the page's, or the origin of the script that made the
    // file when its address is a blob: one and that origin is not the app's. "null" when neither
    // has an origin.
    std::string accountable_origin(const std::string& page_uri, const std::string& file_uri) const;

    // Judges a download that `origin` starts now. An Ask verdict opens the question; `answer`
    // closes it.
    Verdict judge(const std::string& origin, bool user_gesture, Clock::time_point now);

    // The learner's answer to the open question about `origin`.
    void answer(const std::string& origin, bool allowed);

    // Closes the open question without an answer: its download ended before the learner spoke.
    void withdraw() { m_asking = false; }

    bool asking() const { return m_asking; }

  private:
    bool is_own(const std::string& origin) const;

    std::vector<std::string> m_own_origins;
    // When the app's pages started their recent downloads without a gesture.
    std::deque<Clock::time_point> m_unasked;
    std::map<std::string, bool> m_answers;
    bool m_asking = false;
};

} // namespace velmora::config
