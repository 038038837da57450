#pragma once

// A stand-in for the web view, for test builds only (VELMORA_FAKE_WEB_VIEW): it loads nothing and
// records what the window asks of it, so windows can be built and driven where no web engine
// runs. Tests reach the page side through the client it was created with.

#include "shell/win32/web_view.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shell::win32 {

// What one fake view was asked; outlives the view, so a test can read it after the window is gone.
struct FakeWebViewRecord {
    struct PostedEvent {
        uint64_t handler;
        std::string event;
        std::string payload_json;
    };

    HWND parent = nullptr;
    WebViewSpec spec;
    // None once the view is closed: the page side is gone with it.
    WebViewClient* client = nullptr;
    std::vector<std::string> navigations;
    std::optional<RECT> bounds;
    bool visible = true;
    bool closed = false;
    int focus_count = 0;
    std::vector<PostedEvent> events;
};

class FakeWebView final : public WebViewHost {
  public:
    explicit FakeWebView(std::shared_ptr<FakeWebViewRecord> record) : m_record(std::move(record)) {}
    ~FakeWebView() override { close(); }

    Result<void> navigate(const std::string& url) override;
    void set_bounds(const RECT& bounds) override;
    void set_visible(bool visible) override;
    void parent_moved() override {}
    void focus() override;
    void window_deactivated() override {}
    void post_event(uint64_t handler_id, const std::string& event,
                    const std::string& payload_json) override;
    void close() override;

  private:
    std::shared_ptr<FakeWebViewRecord> m_record;
};

class FakeWebViewFactory final : public WebViewFactory {
  public:
    Result<std::unique_ptr<WebViewHost>> create(HWND parent, const WebViewSpec& spec,
                                                WebViewClient& client) override;

    // The next create() fails with this text, as an engine that cannot start would.
    void fail_next(std::string message) { m_failure = std::move(message); }
    // The record of the view built last for `label`, or none.
    std::shared_ptr<FakeWebViewRecord> record(const std::string& label) const;

  private:
    std::optional<std::string> m_failure;
    std::vector<std::shared_ptr<FakeWebViewRecord>> m_records;
};

} // namespace velmora::shell::win32
