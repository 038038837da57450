#include "config/download_consent.hpp"

#include "config/url.hpp"

#include <algorithm>

namespace velmora::config {

namespace {

std::string origin_of(const std::string& uri) {
    auto parsed = Url::parse(uri);
    return parsed ? parsed->origin() : "null";
}

} // namespace

DownloadConsent::DownloadConsent(std::vector<std::string> own_origins)
    : m_own_origins(std::move(own_origins)) {}

bool DownloadConsent::is_own(const std::string& origin) const {
    return origin != "null" &&
           std::find(m_own_origins.begin(), m_own_origins.end(), origin) != m_own_origins.end();
}

std::string DownloadConsent::accountable_origin(const std::string& page_uri,
                                                const std::string& file_uri) const {
    std::string page = origin_of(page_uri);
    // A blob: address carries the origin of the script that made the file, which may be a
    // frame of another site inside the app's page. Other addresses say where the file is, not
    // who asked for it: an app page may well link to files elsewhere.
    if (file_uri.starts_with("blob:")) {
        std::string maker = origin_of(file_uri);
        if (!is_own(maker) && is_own(page))
            return maker;
    }
    return page;
}

DownloadConsent::Verdict DownloadConsent::judge(const std::string& origin, bool user_gesture,
                                                Clock::time_point now) {
    Verdict needed = Verdict::Save;
    if (!is_own(origin)) {
        needed = Verdict::AskForeignSite;
    } else if (!user_gesture) {
        while (!m_unasked.empty() && now - m_unasked.front() >= kPeriod)
            m_unasked.pop_front();
        if (m_unasked.size() < static_cast<std::size_t>(kUnaskedPerPeriod)) {
            m_unasked.push_back(now);
            return Verdict::Save;
        }
        needed = Verdict::AskManyDownloads;
    }
    if (needed == Verdict::Save)
        return Verdict::Save;
    if (auto answered = m_answers.find(origin); answered != m_answers.end())
        return answered->second ? Verdict::Save : Verdict::Refuse;
    if (m_asking)
        return Verdict::Refuse;
    m_asking = true;
    return needed;
}

void DownloadConsent::answer(const std::string& origin, bool allowed) {
    m_asking = false;
    m_answers[origin] = allowed;
}

} // namespace velmora::config
