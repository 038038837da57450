/*
 * Imitates a web view by writing requests into a record shared between the view and its factory.
 * The factory finds records by label, and closing a view stops further recording but keeps what
 * was gathered.
 */
#include "shell/win32/fake_web_view.hpp"

namespace velmora::shell::win32 {

Result<void> FakeWebView::navigate(const std::string& url) {
    if (m_record->closed)
        return make_error("the web view is closed");
    if (url.empty())
        return make_error("no address to load");
    m_record->navigations.push_back(url);
    return success();
}

void FakeWebView::set_bounds(const RECT& bounds) {
    if (!m_record->closed)
        m_record->bounds = bounds;
}

void FakeWebView::set_visible(bool visible) {
    if (!m_record->closed)
        m_record->visible = visible;
}

void FakeWebView::focus() {
    if (!m_record->closed)
        ++m_record->focus_count;
}

void FakeWebView::post_event(uint64_t handler_id, const std::string& event,
                             const std::string& payload_json) {
    if (!m_record->closed)
        m_record->events.push_back({handler_id, event, payload_json});
}

void FakeWebView::close() {
    m_record->closed = true;
    // The record can outlive the view, so the client pointer is dropped here rather than left to
    // dangle.
    m_record->client = nullptr;
}

Result<std::unique_ptr<WebViewHost>>
FakeWebViewFactory::create(HWND parent, const WebViewSpec& spec, WebViewClient& client) {
    if (m_failure) {
        auto message = std::move(*m_failure);
        // Moving the text out leaves the optional engaged; without the reset the next create would
        // fail too.
        m_failure.reset();
        return make_error(std::move(message));
    }
    auto record = std::make_shared<FakeWebViewRecord>();
    record->parent = parent;
    record->spec = spec;
    record->client = &client;
    m_records.push_back(record);
    return std::unique_ptr<WebViewHost>(std::make_unique<FakeWebView>(std::move(record)));
}

std::shared_ptr<FakeWebViewRecord> FakeWebViewFactory::record(const std::string& label) const {
    // Searches newest first: after two views labelled "main", the second one's record is returned.
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
        if ((*it)->spec.label == label)
            return *it;
    return nullptr;
}

} // namespace velmora::shell::win32
