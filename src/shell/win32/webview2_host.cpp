#include "shell/win32/webview2_host.hpp"

#include "config/access_policy.hpp"
#include "config/url.hpp"
#include "shell/page_message.hpp"
#include "shell/win32/webview2_recovery.hpp"

#include <nlohmann/json.hpp>
#include <shlwapi.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

namespace velmora::shell::win32 {

namespace {

using Json = nlohmann::json;

// A call as the page-side script posts it: a JSON text of one flat object.
struct PostedCall {
    Json id;
    PageMessage message;
};

// Accepts only an object whose members are scalars, without building anything: a frame may post
// any text, and a deeply nested one must not reach the recursive parts of the JSON library.
class FlatObjectCheck final : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return ++m_depth == 1; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    int m_depth = 0;
};

// Room for a call at the cap whose every byte the page's JSON.stringify wrote as a six-character
// escape, with its id and member names. A longer text is no call of the page-side script, which
// never sends more, and is dropped unread.
constexpr std::size_t kMaxPostedBytes = 6 * kMaxPageMessageBytes + 4096;

std::optional<PostedCall> read_posted_call(const std::string& text) {
    if (text.size() > kMaxPostedBytes)
        return std::nullopt;
    FlatObjectCheck check;
    if (!Json::sax_parse(text, &check))
        return std::nullopt;
    Json object = Json::parse(text, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    auto id = object.find("id");
    auto cmd = object.find("cmd");
    auto args = object.find("args");
    if (id == object.end() || !id->is_number_integer() || cmd == object.end() || !cmd->is_string())
        return std::nullopt;
    PostedCall call;
    call.id = *id;
    call.message.command = cmd->get<std::string>();
    auto over_cap = object.find("overCap");
    call.message.over_cap =
        over_cap != object.end() && over_cap->is_boolean() && over_cap->get<bool>();
    if (!call.message.over_cap && args != object.end() && args->is_string())
        call.message.args = args->get<std::string>();
    else if (!call.message.over_cap)
        call.message.args = "{}";
    return call;
}

// The origin of the document a message came from, from the address WebView2 reports for it; an
// address that does not parse gives no origin.
std::optional<std::string> origin_of(const std::wstring& source) {
    auto url = config::Url::parse(to_utf8(source));
    if (!url)
        return std::nullopt;
    return url->origin();
}

std::string reply_json(const Json& id, const Result<Json>& outcome) {
    return to_page_json(page_reply(id, outcome));
}

Error failure(const char* what, HRESULT hr) {
    return make_error(std::string(what) + ": " + hresult_text(hr));
}

// Runs the thread's messages until `done` says so: the engine reports its asynchronous steps
// through window messages of this thread. A quit request met here is put back for the outer loop.
Result<void> pump_until(const std::function<bool()>& done) {
    MSG message;
    while (!done()) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1)
            return make_error("the message loop failed");
        if (got == 0) {
            PostQuitMessage(static_cast<int>(message.wParam));
            return make_error("the program is ending");
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return success();
}

// What a WebView2 creation call hands its completion handler.
template <class T> struct Completion {
    bool done = false;
    HRESULT hr = E_FAIL;
    ComRef<T> value;
};

// The result of a creation call that `started` began: its own failure, else the completion's,
// once the loop has run until it came; a success that delivered nothing is E_POINTER.
template <class T>
Result<HRESULT> await_completion(HRESULT started, const std::shared_ptr<Completion<T>>& outcome) {
    if (FAILED(started))
        return started;
    VELMORA_TRY(pump_until([&] { return outcome->done; }));
    if (SUCCEEDED(outcome->hr) && !outcome->value)
        return E_POINTER;
    return outcome->hr;
}

// Wraps a script so that it runs only in top-level documents that are not the program's own local
// pages: WebView2 runs document-created scripts in every frame.
std::wstring top_level_only(std::string_view script, const std::string& local_origin) {
    std::string wrapped =
        "if (window === window.top && location.origin !== " + to_page_json(local_origin) + ") {\n";
    wrapped += script;
    wrapped += "\n}\n";
    return to_wide(wrapped);
}

class Webview2View;

// What the views of the program share: the setup and the one browser environment, which a
// browser process exit replaces. The factory and every view hold it, as a view may outlive the
// factory.
struct Engine {
    std::shared_ptr<const Webview2Setup> setup;
    ComRef<ICoreWebView2Environment> environment;
    // The open views, which all hear of a network change; only the main thread touches the list.
    std::vector<Webview2View*> views;
};

Result<ComRef<ICoreWebView2Environment>> ensure_environment(Engine& engine, HWND parent);
Result<ComRef<ICoreWebView2Controller>>
create_controller(const ComRef<ICoreWebView2Environment>& environment, HWND parent);

class Webview2View final : public WebViewHost, public Webview2Recovery::Target {
  public:
    Webview2View(std::shared_ptr<Engine> engine, const WebViewSpec& spec, WebViewClient& client,
                 ComRef<ICoreWebView2Environment> environment,
                 ComRef<ICoreWebView2Controller> controller)
        : m_engine(std::move(engine)), m_setup(m_engine->setup), m_spec(spec), m_client(client),
          m_environment(std::move(environment)), m_controller(std::move(controller)),
          m_alive(std::make_shared<Webview2View*>(this)) {
        m_engine->views.push_back(this);
    }
    ~Webview2View() override { close(); }

    Result<void> start(HWND parent);

    Result<void> navigate(const std::string& url) override {
        if (!m_controller && !m_rebuilding)
            return make_error("the web view is closed");
        // The first address is the one to come back to until a page of the app has shown.
        if (!m_recovery)
            m_recovery = std::make_unique<Webview2Recovery>(
                *this, url,
                [this](const std::string& origin) {
                    return m_client.page_may_control_window(origin);
                },
                m_setup->local_origin, m_spec.post_to_main);
        // A view being rebuilt takes the address once it has its new engine.
        if (m_rebuilding) {
            m_pending_load = url;
            return success();
        }
        if (!m_view)
            return make_error("the web view is closed");
        if (HRESULT hr = m_view->Navigate(to_wide(url).c_str()); FAILED(hr))
            return failure("the web view refused the address", hr);
        return success();
    }
    void set_bounds(const RECT& bounds) override {
        if (m_controller)
            m_controller->put_Bounds(bounds);
    }
    void set_visible(bool visible) override {
        if (m_controller)
            m_controller->put_IsVisible(visible ? TRUE : FALSE);
    }
    void parent_moved() override {
        if (m_controller)
            m_controller->NotifyParentWindowPositionChanged();
    }
    void focus() override {
        if (m_controller)
            m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        if (m_recovery)
            m_recovery->focus(true);
    }
    void window_deactivated() override {
        if (m_recovery)
            m_recovery->focus(false);
    }
    void post_event(uint64_t handler_id, const std::string& event,
                    const std::string& payload_json) override {
        if (!m_view)
            return;
        const std::string message = to_page_json(page_event(handler_id, event, payload_json));
        m_view->PostWebMessageAsJson(to_wide(message).c_str());
    }
    void close() override {
        std::erase(m_engine->views, this);
        // The recovery goes first: its timers and offer must not reach a closed view.
        m_recovery.reset();
        m_rebuilding = false;
        m_pending_load.reset();
        if (!m_controller)
            return;
        *m_alive = nullptr;
        m_frames.clear();
        m_view.reset();
        m_settings9.reset();
        auto controller = std::move(m_controller);
        controller->Close();
    }

    // The machine's network connectivity changed: a view waiting for the site tries it now.
    void network_changed() {
        if (m_recovery)
            m_recovery->network_changed();
    }

  private:
    struct TrackedFrame {
        ComRef<ICoreWebView2Frame2> frame;
    };
    // Where an answer goes: the top-level document (no frame key) or one tracked frame.
    using FrameKey = std::optional<uint64_t>;

    Result<void> apply_settings();
    Result<void> register_handlers();
    Result<void> add_scripts();
    void track_frame(ICoreWebView2Frame* frame);
    void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    std::string source() const;
    // Drops the controller and builds a new one, in a new environment when the old one's browser
    // process is gone; then loads the address asked for meanwhile.
    void rebuild();
    void finish_rebuild();

    // Webview2Recovery::Target
    void load(const std::string& url) override {
        if (m_rebuilding) {
            m_pending_load = url;
            return;
        }
        if (m_view)
            m_view->Navigate(to_wide(url).c_str());
    }
    void end_web_process() override { rebuild(); }
    void lend_title_bar(bool lent) override { m_client.on_title_bar_lent(lent); }
    HWND owner() const override { return m_parent ? GetAncestor(m_parent, GA_ROOT) : nullptr; }
    void on_message(FrameKey source, ICoreWebView2WebMessageReceivedEventArgs* args);
    void send(FrameKey target, const std::string& json);
    HRESULT serve_local(ICoreWebView2WebResourceRequestedEventArgs* args);

    // Runs `job` later on the main thread if this view still exists then.
    template <class F> auto guarded(F job) {
        return [alive = std::weak_ptr<Webview2View*>(m_alive), job](auto... args) -> HRESULT {
            auto self = alive.lock();
            if (!self || !*self)
                return S_OK;
            return job(**self, args...);
        };
    }

    // Shared with the factory: a view may outlive it.
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<const Webview2Setup> m_setup;
    WebViewSpec m_spec;
    WebViewClient& m_client;
    ComRef<ICoreWebView2Environment> m_environment;
    ComRef<ICoreWebView2Controller> m_controller;
    ComRef<ICoreWebView2> m_view;
    std::map<uint64_t, TrackedFrame> m_frames;
    uint64_t m_next_frame = 1;
    ComRef<ICoreWebView2Settings9> m_settings9;
    // Whether the current (or coming) document may use app-region: drag.
    bool m_drag_regions = false;
    // Cleared by close(): late answers and events from the engine find no view.
    std::shared_ptr<Webview2View*> m_alive;
    HWND m_parent = nullptr;
    // The addresses of the top-level navigations under way, by navigation id: a failure names
    // only its id.
    std::map<UINT64, std::string> m_navigations;
    std::unique_ptr<Webview2Recovery> m_recovery;
    bool m_rebuilding = false;
    std::optional<std::string> m_pending_load;
    // A script run in a page that stopped answering: its completion is the page's sign of life.
    bool m_probing = false;
};

Result<void> Webview2View::start(HWND parent) {
    m_parent = parent;
    if (HRESULT hr = m_controller->get_CoreWebView2(m_view.put()); FAILED(hr) || !m_view)
        return failure("the web view did not start", FAILED(hr) ? hr : E_POINTER);
    auto controller4 = m_controller.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4);
    if (!controller4)
        return make_error("this WebView2 Runtime is too old (no ICoreWebView2Controller4)");
    // Files dropped on the view stay with the window: the page never receives them.
    if (HRESULT hr = controller4->put_AllowExternalDrop(FALSE); FAILED(hr))
        return failure("could not keep dropped files from the page", hr);
    if (HRESULT hr = m_controller->put_IsVisible(TRUE); FAILED(hr))
        return failure("could not show the web view", hr);
    RECT bounds{};
    GetClientRect(parent, &bounds);
    m_controller->put_Bounds(bounds);

    VELMORA_TRY(apply_settings());
    VELMORA_TRY(register_handlers());
    VELMORA_TRY(add_scripts());
    return success();
}

Result<void> Webview2View::apply_settings() {
    ComRef<ICoreWebView2Settings> settings;
    if (HRESULT hr = m_view->get_Settings(settings.put()); FAILED(hr) || !settings)
        return failure("the web view has no settings", FAILED(hr) ? hr : E_POINTER);
    auto settings4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4);
    auto settings5 = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5);
    auto settings6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6);
    auto settings9 = settings.query<ICoreWebView2Settings9>(IID_ICoreWebView2Settings9);
    if (!settings4 || !settings5 || !settings6 || !settings9)
        return make_error("this WebView2 Runtime is too old (no ICoreWebView2Settings9)");

    // The user agent and the browser's own accelerator keys keep WebView2's defaults.
    const std::pair<const char*, std::function<HRESULT()>> steps[] = {
        {"IsStatusBarEnabled", [&] { return settings->put_IsStatusBarEnabled(FALSE); }},
        {"AreDefaultContextMenusEnabled",
         [&] { return settings->put_AreDefaultContextMenusEnabled(TRUE); }},
        {"IsZoomControlEnabled", [&] { return settings->put_IsZoomControlEnabled(FALSE); }},
        {"AreDevToolsEnabled", [&] { return settings->put_AreDevToolsEnabled(FALSE); }},
        {"IsScriptEnabled", [&] { return settings->put_IsScriptEnabled(TRUE); }},
        {"IsGeneralAutofillEnabled", [&] { return settings4->put_IsGeneralAutofillEnabled(TRUE); }},
        {"IsPinchZoomEnabled", [&] { return settings5->put_IsPinchZoomEnabled(FALSE); }},
        {"IsSwipeNavigationEnabled",
         [&] { return settings6->put_IsSwipeNavigationEnabled(FALSE); }},
        // Elements the page marks with app-region: drag move the frameless window, but only for
        // pages that may control the window: off until a navigation to such a page starts.
        {"IsNonClientRegionSupportEnabled",
         [&] { return settings9->put_IsNonClientRegionSupportEnabled(FALSE); }},
        // Page calls travel as web messages; the default already, but they must not depend on it.
        {"IsWebMessageEnabled", [&] { return settings->put_IsWebMessageEnabled(TRUE); }},
    };
    for (const auto& [name, apply] : steps) {
        if (HRESULT hr = apply(); FAILED(hr))
            return failure((std::string("could not set ") + name).c_str(), hr);
    }
    m_settings9 = settings9;
    return success();
}

void Webview2View::on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    CoString uri;
    if (!args || !m_settings9 || FAILED(args->get_Uri(uri.put())))
        return;
    UINT64 navigation = 0;
    if (SUCCEEDED(args->get_NavigationId(&navigation)))
        m_navigations[navigation] = to_utf8(uri.get());
    // The setting applies to the document this navigation brings, so it is decided here, by the
    // address that document will have: drag regions for the app's own origins, none elsewhere
    // (an address without an origin included).
    auto origin = origin_of(uri.get());
    const bool allowed = origin && m_client.page_may_control_window(*origin);
    if (allowed != m_drag_regions) {
        m_settings9->put_IsNonClientRegionSupportEnabled(allowed ? TRUE : FALSE);
        m_drag_regions = allowed;
    }
}

Result<void> Webview2View::register_handlers() {
    auto view4 = m_view.query<ICoreWebView2_4>(IID_ICoreWebView2_4);
    auto view22 = m_view.query<ICoreWebView2_22>(IID_ICoreWebView2_22);
    if (!view4 || !view22)
        return make_error("this WebView2 Runtime is too old (no ICoreWebView2_22)");
    EventRegistrationToken token{};

    // New windows are refused silently: handled, and no window given.
    auto new_window = VELMORA_HANDLER(
        ICoreWebView2NewWindowRequestedEventHandler,
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            return args ? args->put_Handled(TRUE) : E_POINTER;
        });
    if (HRESULT hr = m_view->add_NewWindowRequested(new_window.get(), &token); FAILED(hr))
        return failure("could not refuse new windows", hr);

    // Top-level navigations: whether the coming document may use drag regions. Frames have
    // navigations of their own and never reach this event.
    auto starting =
        VELMORA_HANDLER(ICoreWebView2NavigationStartingEventHandler,
                        guarded([](Webview2View& self, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                            self.on_navigation_starting(args);
                            return S_OK;
                        }));
    if (HRESULT hr = m_view->add_NavigationStarting(starting.get(), &token); FAILED(hr))
        return failure("could not follow the page's navigations", hr);

    auto fullscreen = VELMORA_HANDLER(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler,
        guarded([](Webview2View& self, ICoreWebView2* sender, IUnknown*) -> HRESULT {
            BOOL contains = FALSE;
            if (sender && SUCCEEDED(sender->get_ContainsFullScreenElement(&contains)))
                self.m_client.on_fullscreen_requested(contains != FALSE);
            return S_OK;
        }));
    if (HRESULT hr = m_view->add_ContainsFullScreenElementChanged(fullscreen.get(), &token);
        FAILED(hr))
        return failure("could not follow full-screen requests", hr);

    // Every request to the local content origin, from any frame or worker, is answered here, so
    // none reaches the network.
    const std::wstring filter = to_wide(m_setup->local_origin + "/*");
    if (HRESULT hr = view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
            filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
            COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
        FAILED(hr))
        return failure("could not serve the local content origin", hr);
    auto resources =
        VELMORA_HANDLER(ICoreWebView2WebResourceRequestedEventHandler,
                        guarded([](Webview2View& self, ICoreWebView2*,
                                   ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                            return self.serve_local(args);
                        }));
    if (HRESULT hr = m_view->add_WebResourceRequested(resources.get(), &token); FAILED(hr))
        return failure("could not serve the local content origin", hr);

    // Calls of the top-level document.
    auto messages =
        VELMORA_HANDLER(ICoreWebView2WebMessageReceivedEventHandler,
                        guarded([](Webview2View& self, ICoreWebView2*,
                                   ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                            self.on_message(std::nullopt, args);
                            return S_OK;
                        }));
    if (HRESULT hr = m_view->add_WebMessageReceived(messages.get(), &token); FAILED(hr))
        return failure("could not receive page calls", hr);

    // Calls of frames arrive on each frame's own event, so every frame is tracked from its
    // creation: a call is then always judged by the frame that sent it.
    auto frames = VELMORA_HANDLER(ICoreWebView2FrameCreatedEventHandler,
                                  guarded([](Webview2View& self, ICoreWebView2*,
                                             ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
                                      ComRef<ICoreWebView2Frame> frame;
                                      if (args && SUCCEEDED(args->get_Frame(frame.put())) && frame)
                                          self.track_frame(frame.get());
                                      return S_OK;
                                  }));
    if (HRESULT hr = view4->add_FrameCreated(frames.get(), &token); FAILED(hr))
        return failure("could not follow the page's frames", hr);

    auto loading = VELMORA_HANDLER(
        ICoreWebView2ContentLoadingEventHandler,
        guarded([](Webview2View& self, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
            self.m_client.on_document_changed();
            BOOL error_page = FALSE;
            if (args)
                args->get_IsErrorPage(&error_page);
            if (self.m_recovery)
                self.m_recovery->content_loading(self.source(), error_page != FALSE);
            return S_OK;
        }));
    if (HRESULT hr = m_view->add_ContentLoading(loading.get(), &token); FAILED(hr))
        return failure("could not follow the page's documents", hr);

    // What keeps the window usable while the app is away: failed loads, addresses, ended and
    // hung web processes.
    auto completed =
        VELMORA_HANDLER(ICoreWebView2NavigationCompletedEventHandler,
                        guarded([](Webview2View& self, ICoreWebView2*,
                                   ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                            self.on_navigation_completed(args);
                            return S_OK;
                        }));
    if (HRESULT hr = m_view->add_NavigationCompleted(completed.get(), &token); FAILED(hr))
        return failure("could not follow the page's navigations", hr);
    auto source_changed = VELMORA_HANDLER(
        ICoreWebView2SourceChangedEventHandler,
        guarded([](Webview2View& self, ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*) {
            if (self.m_recovery)
                self.m_recovery->source_changed(self.source());
            return S_OK;
        }));
    if (HRESULT hr = m_view->add_SourceChanged(source_changed.get(), &token); FAILED(hr))
        return failure("could not follow the page's address", hr);
    auto process_failed =
        VELMORA_HANDLER(ICoreWebView2ProcessFailedEventHandler,
                        guarded([](Webview2View& self, ICoreWebView2*,
                                   ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                            self.on_process_failed(args);
                            return S_OK;
                        }));
    if (HRESULT hr = m_view->add_ProcessFailed(process_failed.get(), &token); FAILED(hr))
        return failure("could not follow the web processes", hr);
    return success();
}

std::string Webview2View::source() const {
    CoString uri;
    if (!m_view || FAILED(m_view->get_Source(uri.put())))
        return {};
    return to_utf8(uri.get());
}

void Webview2View::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args) {
    if (!args)
        return;
    UINT64 navigation = 0;
    std::string url;
    if (SUCCEEDED(args->get_NavigationId(&navigation))) {
        if (auto it = m_navigations.find(navigation); it != m_navigations.end()) {
            url = std::move(it->second);
            m_navigations.erase(it);
        }
    }
    if (url.empty())
        url = source();
    BOOL succeeded = FALSE;
    if (FAILED(args->get_IsSuccess(&succeeded)) || !m_recovery)
        return;
    if (succeeded) {
        m_recovery->navigation_succeeded();
        return;
    }
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    args->get_WebErrorStatus(&status);
    m_recovery->navigation_failed(url, static_cast<int>(status));
}

void Webview2View::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (!args || FAILED(args->get_ProcessFailedKind(&kind)) || !m_recovery)
        return;
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        // The view is closed for good and every call of it fails: a new environment (the first
        // view to rebuild makes it, the others share it) and a new controller take its place.
        if (m_engine->environment.get() == m_environment.get())
            m_engine->environment.reset();
        m_environment.reset();
        rebuild();
        m_recovery->web_process_ended();
        break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        // The engine shows its own error page in a new render process; the recovery loads the
        // app instead, or pauses when the page keeps ending its process.
        m_recovery->web_process_ended();
        break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        // Raised again every few seconds while the page hangs. A script run in the page
        // completes once it answers again, which ends the hang.
        m_recovery->responsiveness_changed(false);
        if (!m_probing && m_view) {
            auto answered =
                VELMORA_HANDLER(ICoreWebView2ExecuteScriptCompletedHandler,
                                guarded([](Webview2View& self, HRESULT hr, LPCWSTR) -> HRESULT {
                                    self.m_probing = false;
                                    if (SUCCEEDED(hr) && self.m_recovery)
                                        self.m_recovery->responsiveness_changed(true);
                                    return S_OK;
                                }));
            m_probing = SUCCEEDED(m_view->ExecuteScript(L"0", answered.get()));
        }
        break;
    default:
        // A frame's own render process, or a helper process the engine restarts itself: the
        // page stays.
        break;
    }
}

void Webview2View::rebuild() {
    if (m_rebuilding || !m_controller)
        return;
    m_rebuilding = true;
    // Building a controller runs a message loop, which WebView2 does not allow inside its
    // handlers: the rebuild waits until the current one has returned.
    auto job = [alive = std::weak_ptr<Webview2View*>(m_alive)] {
        auto self = alive.lock();
        if (self && *self)
            (*self)->finish_rebuild();
    };
    if (m_spec.post_to_main)
        m_spec.post_to_main(std::move(job));
    else
        job();
}

void Webview2View::finish_rebuild() {
    // Late events of the old view find nothing from here on.
    *m_alive = nullptr;
    m_alive = std::make_shared<Webview2View*>(this);
    m_frames.clear();
    m_navigations.clear();
    m_view.reset();
    m_settings9.reset();
    m_drag_regions = false;
    m_probing = false;
    if (auto old = std::move(m_controller))
        old->Close();
    // The loops below may see the window close: this object is then gone or closed.
    const std::weak_ptr<Webview2View*> alive = m_alive;
    auto still_here = [&alive] {
        auto self = alive.lock();
        return self && *self;
    };
    auto environment = ensure_environment(*m_engine, m_parent);
    if (!still_here() || !m_rebuilding)
        return;
    Result<ComRef<ICoreWebView2Controller>> controller =
        environment ? create_controller(environment.value(), m_parent)
                    : Result<ComRef<ICoreWebView2Controller>>(environment.error());
    if (!still_here() || !m_rebuilding)
        return;
    if (!controller) {
        std::fprintf(stderr, "velmora: the web view could not be rebuilt: %s\n",
                     controller.error().message.c_str());
        m_rebuilding = false;
        return;
    }
    m_environment = environment.value();
    m_controller = controller.value();
    if (auto started = start(m_parent); !started) {
        std::fprintf(stderr, "velmora: the web view could not be rebuilt: %s\n",
                     started.error().message.c_str());
        if (!still_here())
            return;
    }
    if (!still_here())
        return;
    m_rebuilding = false;
    if (auto url = std::exchange(m_pending_load, std::nullopt))
        load(*url);
}

Result<void> Webview2View::add_scripts() {
    std::vector<std::wstring> scripts;
    scripts.push_back(top_level_only(m_setup->shell_script, m_setup->local_origin));
    for (const auto& script : m_spec.initialization_scripts)
        scripts.push_back(top_level_only(script, m_setup->local_origin));

    // The first navigation waits until the engine has taken every script, so the first document
    // already has them.
    struct Progress {
        std::size_t done = 0;
        HRESULT error = S_OK;
    };
    auto progress = std::make_shared<Progress>();
    for (const auto& script : scripts) {
        auto added =
            VELMORA_HANDLER(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                            [progress](HRESULT hr, LPCWSTR) -> HRESULT {
                                ++progress->done;
                                if (FAILED(hr))
                                    progress->error = hr;
                                return S_OK;
                            });
        if (HRESULT hr = m_view->AddScriptToExecuteOnDocumentCreated(script.c_str(), added.get());
            FAILED(hr))
            return failure("could not add the page scripts", hr);
    }
    VELMORA_TRY(pump_until([&] { return progress->done == scripts.size(); }));
    if (FAILED(progress->error))
        return failure("could not add the page scripts", progress->error);
    return success();
}

void Webview2View::track_frame(ICoreWebView2Frame* raw) {
    ComRef<ICoreWebView2Frame> frame(raw);
    auto frame2 = frame.query<ICoreWebView2Frame2>(IID_ICoreWebView2Frame2);
    // A frame without the message interface cannot send us anything.
    if (!frame2)
        return;
    const uint64_t key = m_next_frame++;
    m_frames[key] = TrackedFrame{frame2};
    EventRegistrationToken token{};

    auto messages =
        VELMORA_HANDLER(ICoreWebView2FrameWebMessageReceivedEventHandler,
                        guarded([key](Webview2View& self, ICoreWebView2Frame*,
                                      ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                            self.on_message(key, args);
                            return S_OK;
                        }));
    auto destroyed = VELMORA_HANDLER(
        ICoreWebView2FrameDestroyedEventHandler,
        guarded([key](Webview2View& self, ICoreWebView2Frame*, IUnknown*) -> HRESULT {
            self.m_frames.erase(key);
            return S_OK;
        }));
    if (FAILED(frame2->add_WebMessageReceived(messages.get(), &token)) ||
        FAILED(frame->add_Destroyed(destroyed.get(), &token))) {
        m_frames.erase(key);
        return;
    }
    // Frames inside this frame are announced by this frame.
    if (auto frame7 = frame.query<ICoreWebView2Frame7>(IID_ICoreWebView2Frame7)) {
        auto children =
            VELMORA_HANDLER(ICoreWebView2FrameChildFrameCreatedEventHandler,
                            guarded([](Webview2View& self, ICoreWebView2Frame*,
                                       ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
                                ComRef<ICoreWebView2Frame> child;
                                if (args && SUCCEEDED(args->get_Frame(child.put())) && child)
                                    self.track_frame(child.get());
                                return S_OK;
                            }));
        frame7->add_FrameCreated(children.get(), &token);
    }
}

void Webview2View::on_message(FrameKey source, ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!args)
        return;
    CoString text;
    // Anything but a string is no call of ours.
    if (FAILED(args->TryGetWebMessageAsString(text.put())))
        return;
    auto call = read_posted_call(to_utf8(text.get()));
    if (!call)
        return;
    // The frame must still be one we track, and the address it reports must give an origin;
    // otherwise nobody can say who is calling, and the call goes no further.
    CoString address;
    std::optional<std::string> origin;
    if (SUCCEEDED(args->get_Source(address.put())))
        origin = origin_of(address.get());
    if ((source && !m_frames.contains(*source)) || !origin) {
        send(source,
             reply_json(call->id, make_error(config::refusal_message(call->message.command))));
        return;
    }
    call->message.origin = *origin;

    // The core settles the answer on the main thread; it is dropped if the view or the frame
    // has gone meanwhile.
    Responder responder([alive = std::weak_ptr<Webview2View*>(m_alive), source,
                         id = call->id](Result<Json> outcome) {
        auto self = alive.lock();
        if (self && *self)
            (*self)->send(source, reply_json(id, outcome));
    });
    // The call is served once this event handler has returned: WebView2 does not support a
    // nested message loop inside its handlers, and serving a call may run one (a new window
    // starting its web view). The frame was judged above, on the message itself.
    auto serve = [alive = std::weak_ptr<Webview2View*>(m_alive), message = std::move(call->message),
                  responder = std::move(responder)] {
        auto self = alive.lock();
        if (self && *self)
            (*self)->m_client.on_page_call(message, responder);
    };
    if (m_spec.post_to_main)
        m_spec.post_to_main(std::move(serve));
    else
        serve();
}

void Webview2View::send(FrameKey target, const std::string& json) {
    const std::wstring text = to_wide(json);
    if (!target) {
        if (m_view)
            m_view->PostWebMessageAsJson(text.c_str());
        return;
    }
    if (auto it = m_frames.find(*target); it != m_frames.end())
        it->second.frame->PostWebMessageAsJson(text.c_str());
}

HRESULT Webview2View::serve_local(ICoreWebView2WebResourceRequestedEventArgs* args) {
    if (!args)
        return E_POINTER;
    ComRef<ICoreWebView2WebResourceRequest> request;
    CoString uri;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put())))
        return S_OK;
    const std::string address = to_utf8(uri.get());
    auto origin = origin_of(uri.get());
    if (!origin || *origin != m_setup->local_origin)
        return S_OK;

    Result<config::LocalResponse> outcome =
        m_setup->serve_local ? m_setup->serve_local(address) : make_error("no local content");
    config::LocalResponse answer;
    std::wstring reason = L"OK";
    if (outcome) {
        answer = std::move(outcome.value());
    } else {
        // Never the network: a request the table cannot answer ends here.
        answer.status = 404;
        reason = L"Not Found";
    }
    std::string headers;
    for (const auto& [name, value] : answer.headers)
        headers += name + ": " + value + "\r\n";
    ComRef<IStream> body = ComRef<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    ComRef<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = m_environment->CreateWebResourceResponse(body.get(), answer.status, reason.c_str(),
                                                          to_wide(headers).c_str(), response.put());
    if (FAILED(hr))
        return hr;
    return args->put_Response(response.get());
}

class Webview2Factory final : public WebViewFactory {
  public:
    explicit Webview2Factory(Webview2Setup setup)
        : m_engine(std::make_shared<Engine>(
              Engine{std::make_shared<const Webview2Setup>(std::move(setup)), {}})) {}

    Result<std::unique_ptr<WebViewHost>> create(HWND parent, const WebViewSpec& spec,
                                                WebViewClient& client) override {
        VELMORA_TRY(auto environment, ensure_environment(*m_engine, parent));
        VELMORA_TRY(auto controller, create_controller(environment, parent));
        auto view = std::make_unique<Webview2View>(m_engine, spec, client, environment, controller);
        if (auto started = view->start(parent); !started) {
            view->close();
            return started.take_error();
        }
        watch_network();
        return std::unique_ptr<WebViewHost>(std::move(view));
    }

  private:
    // One watch for the whole program, started with its first web view on the main thread (whose
    // apartment delivers the events), so a machine without WebView2 never gets that far; a system
    // without the watch is said once and then goes without.
    void watch_network() {
        if (m_network_tried || !m_engine->setup->network_list)
            return;
        m_network_tried = true;
        auto watch = NetworkWatch::start(m_engine->setup->network_list,
                                         [engine = m_engine.get()] { network_changed(*engine); });
        if (watch)
            m_network = std::move(watch.value());
        else
            std::fprintf(stderr, "velmora: network changes will not be noticed: %s\n",
                         watch.error().message.c_str());
    }
    static void network_changed(Engine& engine) {
        // A view may close while another one handles the change: each is looked up again.
        const auto views = engine.views;
        for (auto* view : views)
            if (std::find(engine.views.begin(), engine.views.end(), view) != engine.views.end())
                view->network_changed();
    }

    std::shared_ptr<Engine> m_engine;
    // Ends with the factory, before the engine it reports to; views that outlive the factory (the
    // program is ending) hear of no more changes.
    std::unique_ptr<NetworkWatch> m_network;
    bool m_network_tried = false;
};

Result<ComRef<ICoreWebView2Environment>> ensure_environment(Engine& engine, HWND parent) {
    if (engine.environment)
        return engine.environment;
    const auto& setup = engine.setup;
    std::error_code error;
    std::filesystem::create_directories(setup->environment.user_data_folder, error);
    if (error)
        return make_error("could not create the web view's data folder " +
                          to_utf8(setup->environment.user_data_folder.wstring()) + ": " +
                          error.message());

    auto outcome = std::make_shared<Completion<ICoreWebView2Environment>>();
    auto completed =
        VELMORA_HANDLER(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                        [outcome](HRESULT hr, ICoreWebView2Environment* environment) -> HRESULT {
                            outcome->done = true;
                            outcome->hr = hr;
                            outcome->value = ComRef<ICoreWebView2Environment>(environment);
                            return S_OK;
                        });
    auto options = make_environment_options(setup->environment);
    const std::wstring folder = setup->environment.user_data_folder.wstring();
    const HRESULT started =
        setup->create_environment
            ? setup->create_environment(nullptr, folder.c_str(), options.get(), completed.get())
            : kRuntimeMissing;
    VELMORA_TRY(const HRESULT hr, await_completion(started, outcome));
    if (hr == kRuntimeMissing) {
        if (setup->show_runtime_missing)
            setup->show_runtime_missing(parent);
        return make_error(kRuntimeMissingError);
    }
    if (FAILED(hr))
        return failure("the WebView2 environment did not start", hr);
    engine.environment = outcome->value;
    return engine.environment;
}

Result<ComRef<ICoreWebView2Controller>>
create_controller(const ComRef<ICoreWebView2Environment>& environment, HWND parent) {
    auto environment10 =
        environment.query<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10);
    if (!environment10)
        return make_error("this WebView2 Runtime is too old (no ICoreWebView2Environment10)");
    ComRef<ICoreWebView2ControllerOptions> options;
    if (HRESULT hr = environment10->CreateCoreWebView2ControllerOptions(options.put());
        FAILED(hr) || !options)
        return failure("could not make the web view's options", FAILED(hr) ? hr : E_POINTER);
    // The profile persists between runs; no profile name means the folder's default profile.
    if (HRESULT hr = options->put_IsInPrivateModeEnabled(FALSE); FAILED(hr))
        return failure("could not keep the profile", hr);

    auto outcome = std::make_shared<Completion<ICoreWebView2Controller>>();
    auto completed =
        VELMORA_HANDLER(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                        [outcome](HRESULT hr, ICoreWebView2Controller* controller) -> HRESULT {
                            outcome->done = true;
                            outcome->hr = hr;
                            outcome->value = ComRef<ICoreWebView2Controller>(controller);
                            return S_OK;
                        });
    VELMORA_TRY(const HRESULT hr,
                await_completion(environment10->CreateCoreWebView2ControllerWithOptions(
                                     parent, options.get(), completed.get()),
                                 outcome));
    if (FAILED(hr))
        return failure("the web view did not start", hr);
    return outcome->value;
}

} // namespace

std::unique_ptr<WebViewFactory> make_webview2_factory(Webview2Setup setup) {
    return std::make_unique<Webview2Factory>(std::move(setup));
}

} // namespace velmora::shell::win32
