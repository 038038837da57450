/*
 * Control starts at fake_creator, whose callable takes the place of the SDK's environment
 * function. It copies the host's options into a shared Engine and posts a completion that delivers
 * a FakeEnvironment. From there the host gets controller options, a controller and, through it,
 * the FakeWebView. These objects write to the same Engine, which also keeps handlers registered on
 * the view so that a test can invoke them with the small argument fakes. They hold the Engine by
 * plain reference, so it must outlive them and the posted jobs, and completions arrive only while
 * the message loop runs.
 */
#pragma once

// A fake WebView2 engine: the SDK's interfaces, implemented just far enough to record what the
// host does with them and to let a test play the engine's part (frames appearing, pages posting
// messages, requests arriving).

#include "shell/win32/webview2_com.hpp"
#include "shell/win32/webview2_host.hpp"

#include "webview2_stubs.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing::webview2 {

using shell::win32::ComRef;

// Everything the host did to the engine, in order where order matters.
struct Engine {
    // What the test makes the engine answer.
    HRESULT create_result = S_OK;
    // create_result is returned straight from the creator call, and a failure there means that the
    // completion handler is not invoked. completion_result reaches the handler later, through the
    // message loop. With S_OK in the first and E_FAIL in the second, the call succeeds and the
    // handler then gets E_FAIL with a null environment.
    HRESULT completion_result = S_OK;

    // CreateCoreWebView2EnvironmentWithOptions
    int environments_created = 0;
    bool browser_folder_given = false;
    // A null folder is stored as an empty string, so null and L"" look the same here.
    std::wstring user_data_folder;
    struct Options {
        std::wstring arguments, language, target_version;
        // BOOL is an int, so -1 is neither TRUE nor FALSE. A field still at -1 after the creator
        // ran shows that no value was read for it, for example because the host's options object
        // lacks that interface. A host that answers FALSE leaves 0.
        BOOL single_sign_on = -1, exclusive_access = -1, crash_reporting = -1, tracking = -1,
             extensions = -1;
        // Starts nonzero so that a host reporting 0 custom schemes differs from one that was not
        // asked.
        UINT32 schemes = 99;
        COREWEBVIEW2_CHANNEL_SEARCH_KIND search_kind{};
        COREWEBVIEW2_RELEASE_CHANNELS channels{};
        COREWEBVIEW2_SCROLLBAR_STYLE scroll_bar_style{};
    } options;

    // Controllers
    int controllers_created = 0;
    // Empty until the host calls put_IsInPrivateModeEnabled, which separates a mode that was not
    // set from one set to FALSE.
    std::optional<BOOL> private_mode;
    bool profile_name_set = false;
    HWND parent = nullptr;
    // Starts TRUE so that put_AllowExternalDrop(FALSE) leaves a trace; starting at FALSE would
    // hide a missing call.
    BOOL allow_external_drop = TRUE;
    BOOL visible = FALSE;
    RECT bounds{};
    bool closed = false;

    // The settings and other steps, as "Name=value", in the order they were made.
    std::vector<std::string> settings;
    std::vector<std::wstring> filters;
    std::vector<std::wstring> scripts;
    std::vector<std::wstring> navigations;
    // Web messages to the top-level document.
    std::vector<std::wstring> posted;

    // The host's handlers, for the test to fire.
    ComRef<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    // These references are empty until the host registers, and a second registration for the same
    // event replaces the first.
    ComRef<ICoreWebView2WebMessageReceivedEventHandler> messages;
    // Fire it with a FakeFrameCreatedArgs around a FakeFrame. Handlers that the host adds to that
    // frame are kept in the FakeFrame, not here.
    ComRef<ICoreWebView2FrameCreatedEventHandler> frame_created;
    ComRef<ICoreWebView2WebResourceRequestedEventHandler> resources;
    ComRef<ICoreWebView2ContainsFullScreenElementChangedEventHandler> fullscreen;
    ComRef<ICoreWebView2ContentLoadingEventHandler> content_loading;
    ComRef<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    ComRef<ICoreWebView2SourceChangedEventHandler> source_changed;
    ComRef<ICoreWebView2ProcessFailedEventHandler> process_failed;
    // The answer of get_ContainsFullScreenElement. Set it before invoking fullscreen, since that
    // event carries no state and a handler has to ask the view.
    BOOL contains_fullscreen = FALSE;
    // Registrations for downloads, permissions and starting navigations are counted without
    // keeping the handler, so a test can check that they were made but can't fire them.
    int download_handlers = 0;
    int permission_handlers = 0;
    int navigation_handlers = 0;

    // view is set when a controller is requested and environment when the creator is called, both
    // before the matching completion runs. These references keep the two fakes alive after the
    // host drops its own, so a test can still use them then.
    ComRef<ICoreWebView2> view;
    ComRef<ICoreWebView2Environment> environment;
};

// Keeps messages and handlers in itself rather than in Engine, so a test with several frames can
// check each one separately. JSON posted to one frame shows up neither in another frame's list nor
// in Engine::posted.
class FakeFrame final : public StubICoreWebView2Frame7 {
  public:
    std::vector<std::wstring> posted;
    ComRef<ICoreWebView2FrameWebMessageReceivedEventHandler> messages;
    ComRef<ICoreWebView2FrameDestroyedEventHandler> destroyed;
    // Announces frames nested in this one. Firing it with a FakeFrameCreatedArgs around another
    // FakeFrame lets a test build a tree of frames.
    ComRef<ICoreWebView2FrameChildFrameCreatedEventHandler> children;

    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        posted.emplace_back(json);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                           EventRegistrationToken* token) override {
        messages = ComRef(handler);
        // Tokens are fixed numbers that differ between the events of one object. They name the
        // event, not the registration: adding a second message handler yields 1 again.
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler,
                                            EventRegistrationToken* token) override {
        destroyed = ComRef(handler);
        token->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    add_FrameCreated(ICoreWebView2FrameChildFrameCreatedEventHandler* handler,
                     EventRegistrationToken* token) override {
        children = ComRef(handler);
        token->value = 3;
        return S_OK;
    }
};

// Carries one posted message and the address it came from. A text of nullopt plays a page that
// posted something other than a string, such as an object; L"" is still a string and takes the
// normal path.
class FakeMessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
  public:
    FakeMessageArgs(std::wstring source, std::optional<std::wstring> text)
        : m_source(std::move(source)), m_text(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        return shell::win32::co_string(m_source, value);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        // The runtime also answers E_INVALIDARG for a message that is not a string, so the host
        // sees the same failure code as in production.
        if (!m_text)
            return E_INVALIDARG;
        return shell::win32::co_string(*m_text, value);
    }

  private:
    std::wstring m_source;
    std::optional<std::wstring> m_text;
};

class FakeFrameCreatedArgs final : public StubICoreWebView2FrameCreatedEventArgs {
  public:
    explicit FakeFrameCreatedArgs(ICoreWebView2Frame* frame) : m_frame(frame) {}
    HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** value) override {
        // COM gives the caller its own reference through an out parameter, and the caller releases
        // it. Without this AddRef that release would use up the reference held by m_frame, and the
        // frame could be destroyed while still in use.
        m_frame->AddRef();
        *value = m_frame.get();
        return S_OK;
    }

  private:
    ComRef<ICoreWebView2Frame> m_frame;
};

class FakeNewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
  public:
    BOOL handled = FALSE;
    bool window_given = false;
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        handled = value;
        return S_OK;
    }
    // Records the call itself; the view passed in is not looked at, so even null sets the flag.
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
        window_given = true;
        return S_OK;
    }
};

// The success flag and the error status are stored independently, so a test has to pass a pair
// that fits together.
class FakeNavigationCompletedArgs final : public StubICoreWebView2NavigationCompletedEventArgs {
  public:
    FakeNavigationCompletedArgs(BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status)
        : m_success(success), m_status(status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        *value = m_success;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        *value = m_status;
        return S_OK;
    }
    // Reports 1 for every navigation, so a host can't tell two navigations apart by their ID here.
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = 1;
        return S_OK;
    }

  private:
    BOOL m_success;
    COREWEBVIEW2_WEB_ERROR_STATUS m_status;
};

// Filled by FakeEnvironment::CreateWebResourceResponse. The fields are public so that a test can
// inspect them after casting the interface pointer kept in FakeResourceArgs::response. body holds
// raw bytes and may contain zeros.
class FakeResponse final : public StubICoreWebView2WebResourceResponse {
  public:
    int status = 0;
    std::wstring reason;
    std::wstring headers;
    std::string body;
};

class FakeRequest final : public StubICoreWebView2WebResourceRequest {
  public:
    explicit FakeRequest(std::wstring uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        return shell::win32::co_string(m_uri, value);
    }

  private:
    std::wstring m_uri;
};

class FakeResourceArgs final : public StubICoreWebView2WebResourceRequestedEventArgs {
  public:
    explicit FakeResourceArgs(std::wstring uri)
        : m_request(
              ComRef<ICoreWebView2WebResourceRequest>::adopt(new FakeRequest(std::move(uri)))) {}
    // Empty until the host calls put_Response. If it is still empty after the handler returns, the
    // host has not supplied a response so far.
    ComRef<ICoreWebView2WebResourceResponse> response;
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
        m_request->AddRef();
        *value = m_request.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        response = ComRef(value);
        return S_OK;
    }

  private:
    ComRef<ICoreWebView2WebResourceRequest> m_request;
};

// Appends one entry per setter call to Engine::settings instead of keeping a current value.
// Setting the same option twice therefore leaves two entries, in call order.
class FakeSettings final : public StubICoreWebView2Settings9 {
  public:
    explicit FakeSettings(Engine& engine) : m_engine(engine) {}
// The name serves both as method suffix and as text, so put_IsScriptEnabled(FALSE) appends
// "IsScriptEnabled=false". A nonzero BOOL is recorded as "true". Interface does not enter the
// expansion and only tells the reader where the setter is declared. Because of override, a
// misspelt name fails to compile.
#define VELMORA_FAKE_SETTING(Interface, Name)                                                      \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                                    \
        m_engine.settings.push_back(std::string(#Name "=") + (value ? "true" : "false"));          \
        return S_OK;                                                                               \
    }
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, IsScriptEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, IsWebMessageEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, AreDefaultScriptDialogsEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, IsStatusBarEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, AreDevToolsEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, AreDefaultContextMenusEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, AreHostObjectsAllowed)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, IsZoomControlEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings, IsBuiltInErrorPageEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings3, AreBrowserAcceleratorKeysEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings4, IsPasswordAutosaveEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings4, IsGeneralAutofillEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings5, IsPinchZoomEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings6, IsSwipeNavigationEnabled)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings8, IsReputationCheckingRequired)
    VELMORA_FAKE_SETTING(ICoreWebView2Settings9, IsNonClientRegionSupportEnabled)
#undef VELMORA_FAKE_SETTING
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override {
        // Recorded by name without "=value", so a test can see that the user agent was set, and
        // when, but not to what.
        m_engine.settings.push_back("UserAgent");
        return S_OK;
    }

  private:
    Engine& m_engine;
};

class FakeWebView final : public StubICoreWebView2_22 {
  public:
    explicit FakeWebView(Engine& engine) : m_engine(engine) {}

    // A new object per call is enough because the recorded state lives in Engine. The caller takes
    // over the reference that the new object starts with, so there is no AddRef as in
    // FakeController::get_CoreWebView2, which hands out an object it also keeps.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override {
        *value = new FakeSettings(m_engine);
        return S_OK;
    }
    // Only records the address. No loading events follow by themselves; the test has to invoke
    // content_loading, source_changed or navigation_completed.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        m_engine.navigations.emplace_back(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        m_engine.scripts.emplace_back(script);
        // The engine answers later, through the message loop, as the real one does.
        ComRef<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> later(done);
        // The job captures later by value because it runs after this method has returned and the
        // handler must still exist then. Each script gets the same id, so the ids can't be used to
        // tell scripts apart.
        post_later([later] { later->Invoke(S_OK, L"script-id"); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        m_engine.posted.emplace_back(json);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        m_engine.new_window = ComRef(h);
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        m_engine.messages = ComRef(h);
        token->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* h,
                                               EventRegistrationToken* token) override {
        m_engine.frame_created = ComRef(h);
        token->value = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* token) override {
        m_engine.resources = ComRef(h);
        token->value = 4;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler* h,
        EventRegistrationToken* token) override {
        m_engine.fullscreen = ComRef(h);
        token->value = 5;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                                 EventRegistrationToken* token) override {
        m_engine.content_loading = ComRef(h);
        token->value = 6;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* h, EventRegistrationToken* token) override {
        m_engine.navigation_completed = ComRef(h);
        token->value = 7;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* h,
                                                EventRegistrationToken* token) override {
        m_engine.source_changed = ComRef(h);
        token->value = 8;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* token) override {
        m_engine.process_failed = ComRef(h);
        token->value = 9;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
        *value = m_engine.contains_fullscreen;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler*,
                                                   EventRegistrationToken*) override {
        ++m_engine.download_handlers;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                      EventRegistrationToken*) override {
        ++m_engine.permission_handlers;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                     EventRegistrationToken*) override {
        ++m_engine.navigation_handlers;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        m_engine.filters.push_back(std::wstring(uri) + L" context=" + std::to_wstring(context) +
                                   L" main document only");
        return S_OK;
    }
    // Source kinds are bit flags written as one number, so kinds 1 and 4 together read
    // "sources=5". The unsigned cast makes a value with all bits set read 4294967295 instead of
    // -1.
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
        m_engine.filters.push_back(std::wstring(uri) + L" context=" + std::to_wstring(context) +
                                   L" sources=" + std::to_wstring(static_cast<unsigned>(kinds)));
        return S_OK;
    }

    // Runs `job` from the thread's message loop, as the engine's own completions arrive.
    static void post_later(std::function<void()> job);

  private:
    Engine& m_engine;
};

// Turns the host's window calls into Engine fields that hold just the latest value, unlike the
// settings list, which keeps a history.
class FakeController final : public StubICoreWebView2Controller4 {
  public:
    FakeController(Engine& engine, ComRef<ICoreWebView2> view)
        : m_engine(engine), m_view(std::move(view)) {}
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
        m_view->AddRef();
        *value = m_view.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
        m_engine.allow_external_drop = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        m_engine.visible = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        m_engine.bounds = value;
        return S_OK;
    }
    // Sets the flag and leaves the view, the handlers and the recorded lists in place, so a test
    // can still fire events after closing and watch what the host does.
    HRESULT STDMETHODCALLTYPE Close() override {
        m_engine.closed = true;
        return S_OK;
    }

  private:
    Engine& m_engine;
    ComRef<ICoreWebView2> m_view;
};

// Writes to Engine as soon as a setter is called, before the options are passed to the controller
// call.
class FakeControllerOptions final : public StubICoreWebView2ControllerOptions {
  public:
    explicit FakeControllerOptions(Engine& engine) : m_engine(engine) {}
    HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override {
        m_engine.private_mode = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR) override {
        m_engine.profile_name_set = true;
        return S_OK;
    }

  private:
    Engine& m_engine;
};

class FakeEnvironment final : public StubICoreWebView2Environment10 {
  public:
    explicit FakeEnvironment(Engine& engine) : m_engine(engine) {}
    HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** value) override {
        *value = new FakeControllerOptions(m_engine);
        return S_OK;
    }
    // The options argument is ignored because FakeControllerOptions has already recorded its
    // values. parent and view are in Engine when this returns, while the handler runs later. A
    // second call replaces Engine::view, but an earlier controller keeps its own view.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
        HWND parent, ICoreWebView2ControllerOptions*,
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        ++m_engine.controllers_created;
        m_engine.parent = parent;
        m_engine.view = ComRef<ICoreWebView2>::adopt(new FakeWebView(m_engine));
        auto controller =
            ComRef<ICoreWebView2Controller>::adopt(new FakeController(m_engine, m_engine.view));
        ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> later(done);
        // The job shares ownership of the controller, and Engine holds no reference to it. Once
        // the job is destroyed, the controller lives only as long as the host keeps it, so the
        // host must take its own reference during Invoke.
        FakeWebView::post_later([later, controller] { later->Invoke(S_OK, controller.get()); });
        return S_OK;
    }
    // reason and headers must not be null, since they are assigned to std::wstring. The new
    // response's first reference passes to the caller.
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** value) override {
        auto* response = new FakeResponse;
        response->status = status;
        response->reason = reason;
        response->headers = headers;
        // A null stream means a response without content, and body stays empty.
        if (content) {
            char buffer[4096];
            ULONG read = 0;
            // Reads from the stream's current position until a read fails or yields nothing. A
            // body of 5000 bytes arrives as 4096, then 904, and the third read returns 0 and ends
            // the loop. Appending by count keeps zero bytes.
            while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0)
                response->body.append(buffer, read);
        }
        *value = response;
        return S_OK;
    }

  private:
    Engine& m_engine;
};

// The engine's CreateCoreWebView2EnvironmentWithOptions: reads every option back the way the
// runtime would, then completes through the message loop.
inline shell::win32::EnvironmentCreator fake_creator(Engine& engine) {
    // The lambda keeps a reference to the engine, not a copy, so results that a test sets after
    // making the creator still take effect.
    return [&engine](PCWSTR browser_folder, PCWSTR user_data_folder,
                     ICoreWebView2EnvironmentOptions* options,
                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
        // Counted before the failure check, so a refused attempt counts too. With create_result at
        // E_FAIL, one call leaves the counter at 1 and the folder and options fields untouched.
        ++engine.environments_created;
        if (FAILED(engine.create_result))
            return engine.create_result;
        engine.browser_folder_given = browser_folder != nullptr;
        engine.user_data_folder = user_data_folder ? user_data_folder : L"";
        auto& o = engine.options;
        // One CoString serves the three string options in turn, so each value is copied into its
        // std::wstring before the next getter is called.
        shell::win32::CoString text;
        options->get_AdditionalBrowserArguments(text.put());
        o.arguments = text.get();
        options->get_Language(text.put());
        o.language = text.get();
        options->get_TargetCompatibleBrowserVersion(text.put());
        o.target_version = text.get();
        options->get_AllowSingleSignOnUsingOSPrimaryAccount(&o.single_sign_on);
        // The later options live on separate interfaces, which are reached by querying the same
        // object. An interface that the host's object does not support is skipped, and its fields
        // keep their starting values.
        ComRef<ICoreWebView2EnvironmentOptions> all(options);
        if (auto o2 =
                all.query<ICoreWebView2EnvironmentOptions2>(IID_ICoreWebView2EnvironmentOptions2))
            o2->get_ExclusiveUserDataFolderAccess(&o.exclusive_access);
        if (auto o3 =
                all.query<ICoreWebView2EnvironmentOptions3>(IID_ICoreWebView2EnvironmentOptions3))
            o3->get_IsCustomCrashReportingEnabled(&o.crash_reporting);
        if (auto o4 =
                all.query<ICoreWebView2EnvironmentOptions4>(IID_ICoreWebView2EnvironmentOptions4)) {
            ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
            // Replaces the starting 99 with the host's count. The array is allocated by the callee
            // and freed here; CoTaskMemFree accepts null, so a host that has no schemes may leave
            // the pointer null.
            o4->GetCustomSchemeRegistrations(&o.schemes, &registrations);
            CoTaskMemFree(registrations);
        }
        if (auto o5 =
                all.query<ICoreWebView2EnvironmentOptions5>(IID_ICoreWebView2EnvironmentOptions5))
            o5->get_EnableTrackingPrevention(&o.tracking);
        if (auto o6 =
                all.query<ICoreWebView2EnvironmentOptions6>(IID_ICoreWebView2EnvironmentOptions6))
            o6->get_AreBrowserExtensionsEnabled(&o.extensions);
        if (auto o7 =
                all.query<ICoreWebView2EnvironmentOptions7>(IID_ICoreWebView2EnvironmentOptions7)) {
            o7->get_ChannelSearchKind(&o.search_kind);
            o7->get_ReleaseChannels(&o.channels);
        }
        if (auto o8 =
                all.query<ICoreWebView2EnvironmentOptions8>(IID_ICoreWebView2EnvironmentOptions8))
            o8->get_ScrollBarStyle(&o.scroll_bar_style);

        // Made even when completion_result is a failure; in that case it stays in Engine and the
        // handler gets null.
        engine.environment = ComRef<ICoreWebView2Environment>::adopt(new FakeEnvironment(engine));
        ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> later(done);
        // completion_result is read when the job runs, not when it is posted, so a test may change
        // it until the message loop is pumped. later keeps the handler alive until then.
        FakeWebView::post_later([later, &engine] {
            later->Invoke(engine.completion_result,
                          SUCCEEDED(engine.completion_result) ? engine.environment.get() : nullptr);
        });
        return S_OK;
    };
}

} // namespace velmora::testing::webview2
