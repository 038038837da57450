// A stand-in for WebView2Loader.dll and the engine behind it, for end-to-end tests of the real
// velmora.exe under Wine, which has no WebView2. Built as WebView2Loader.dll and put beside a copy
// of the program, it is loaded exactly as Microsoft's loader is.
//
// It holds the program to the rules Microsoft documents for WebView2 ("Threading model for
// WebView2 apps"): the environment is created only on a thread of a single-threaded apartment
// (CO_E_NOTINITIALIZED without COM, RPC_E_CHANGED_MODE in a multithreaded one), every later call
// comes from that thread (RPC_E_WRONG_THREAD otherwise), every completion and event arrives later
// through that thread's message loop and never inside the call that caused it, and handlers run
// one at a time: a message loop run inside a handler gets nothing delivered, so the program
// hangs as it would with the real engine. Each refusal is also written to the log as a
// violation, so that a test sees it even where the program would swallow the error.
//
// Driven through two files named by the environment:
//   VELMORA_ENGINE_DOUBLE_LOG      the double appends one JSON object per line: what the program
//                                  called, and what the double did for the test
//   VELMORA_ENGINE_DOUBLE_CONTROL  the test appends one JSON command per line; the double reads
//                                  new lines from its message loop (see run_command)
//   VELMORA_ENGINE_DOUBLE_RUNTIME  "missing": no runtime, refused in the call; "missing-later":
//                                  refused in the completion

#include "shell/win32/webview2_com.hpp"

#include "webview2_double_stubs.hpp"

#include <commctrl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora::shell::win32::co_string;
using velmora::shell::win32::ComRef;
using velmora::shell::win32::CoString;
using velmora::shell::win32::to_utf8;
using velmora::shell::win32::to_wide;
using namespace velmora::testing::webview2;
using Json = nlohmann::json;

// Posted to the pump window to say that a job may be waiting. The message carries no job itself;
// the jobs are in g_engine.jobs.
constexpr UINT kDeliver = WM_APP + 1;
constexpr UINT_PTR kPollTimer = 1;
constexpr const wchar_t* kPumpClass = L"velmora.engine-double";

std::wstring environment_variable(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD length = GetEnvironmentVariableW(name, value, 1024);
    // On success the call returns the length without the terminator; for a value that does not fit
    // it returns the size needed, which is 1024 or more here. Unset and overlong variables
    // therefore both come back as an empty string.
    return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

void record(Json entry) {
    // Looked up once, at the first record. With no path set, record() does nothing from then on.
    static const std::wstring path = environment_variable(L"VELMORA_ENGINE_DOUBLE_LOG");
    if (path.empty())
        return;
    // Opened for appending and closed again for each entry, so a line is in the file as soon as
    // record() returns and is kept even if the program is ended right after. Binary mode keeps the
    // line end a single \n.
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        const std::string line = entry.dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

class View;

// The engine's state for the whole process: one environment, one UI thread.
struct EngineState {
    // Set when the first environment is created. check_call compares every caller with it, and
    // this is also what lets the rest of this state do without a lock.
    DWORD thread = 0;
    HWND pump = nullptr;
    // Run first in, first out, one per kDeliver message. The order of completions and events rests
    // on this queue.
    std::deque<std::function<void()>> jobs;
    // Handlers of the program currently on the stack.
    int handler_depth = 0;
    // Is not reset, so a blocked nested loop leaves one violation in the log rather than one for
    // every timer tick.
    bool reentry_reported = false;
    // Position in the control file just behind the last whole line that was read.
    long control_offset = 0;
    // View number n is at index n - 1. Closed views stay in the list, each kept alive by a
    // reference taken in create_controller, so numbers do not shift and the pointers stay valid.
    std::vector<View*> views;
    // Commands to run while the next web view starts: after its creation was asked for, before
    // it completes.
    std::vector<Json> while_starting;
};
EngineState g_engine;

// Every call of the program passes here first.
HRESULT check_call(const char* call) {
    // Reports the call before refusing it, so the log shows the violation whatever the program
    // does with the error code.
    if (GetCurrentThreadId() != g_engine.thread) {
        record({{"violation", "wrong-thread"}, {"call", call}});
        return RPC_E_WRONG_THREAD;
    }
    return S_OK;
}

// Leaves the surrounding method with the refusal when the thread is wrong. It goes first in a
// method, before shared state is read or changed and before the call itself is logged.
#define DOUBLE_CALL(name)                                                                          \
    if (HRESULT refused = check_call(name); FAILED(refused))                                       \
    return refused

void wake() {
    // Posting rather than sending is what defers the job: the message is handled only when the UI
    // thread next runs its message loop.
    if (g_engine.pump)
        PostMessageW(g_engine.pump, kDeliver, 0, 0);
}

// Runs `job` from the UI thread's message loop, after the current call has returned.
void later(std::function<void()> job) {
    // Queued before the message is posted, so the message finds the job there.
    g_engine.jobs.push_back(std::move(job));
    wake();
}

// Calls one of the program's handlers. Handlers run one at a time, as the engine's do.
template <class Handler, class... Args> void invoke(const ComRef<Handler>& handler, Args... args) {
    // A completion handler may be null; the call it belongs to then simply ends without a report.
    if (!handler)
        return;
    // While this is above zero, pump_procedure delivers nothing. A handler that runs its own
    // message loop to wait for another completion therefore waits in vain.
    ++g_engine.handler_depth;
    handler->Invoke(args...);
    --g_engine.handler_depth;
}

void run_command(const Json& command);

void poll_control() {
    static const std::wstring path = environment_variable(L"VELMORA_ENGINE_DOUBLE_CONTROL");
    if (path.empty())
        return;
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file)
        return;
    // Picks up where the last poll stopped, so commands are not run twice and the file can keep
    // growing.
    std::fseek(file, g_engine.control_offset, SEEK_SET);
    std::string text;
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, read);
    std::fclose(file);
    // Only whole lines: the test may be writing the next one.
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        // The offset moves on before the command runs, and only past whole lines. If 15 bytes of a
        // finished line are followed by half a line, it grows by 15 and the half is read again at
        // the next poll.
        g_engine.control_offset += static_cast<long>(end + 1 - start);
        // With exceptions switched off, a line that is not JSON gives a discarded value. That is
        // not an object, so it is logged as unreadable and the following lines still run.
        Json command = Json::parse(text.substr(start, end - start), nullptr, false);
        if (command.is_object())
            run_command(command);
        else
            record({{"error", "unreadable command"}});
    }
}

LRESULT CALLBACK pump_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_TIMER comes from the poll timer and reads the control file; kDeliver runs one queued job.
    // Both may call the program's handlers, so both are held back while a handler is running.
    if (message == kDeliver || message == WM_TIMER) {
        if (g_engine.handler_depth > 0) {
            // A message loop inside one of the program's handlers: the engine delivers nothing
            // there, and the handler stays on the stack.
            if (!g_engine.reentry_reported)
                record({{"violation", "message loop inside a handler"}});
            g_engine.reentry_reported = true;
            // The message is used up but its job stays queued. The wake() after a finished job
            // posts a new message for it.
            return 0;
        }
        if (message == WM_TIMER) {
            poll_control();
            return 0;
        }
        // There can be more messages than jobs, because a job posts again for what is left behind
        // it. A message that finds the queue empty does nothing.
        if (!g_engine.jobs.empty()) {
            // Taken off the queue before it runs: the job may queue more work through later(), and
            // must not itself be at the front any longer when that work is delivered.
            auto job = std::move(g_engine.jobs.front());
            g_engine.jobs.pop_front();
            job();
            // Posts again instead of looping, so the program's other window messages get their
            // turn between two jobs. It also replaces messages that a nested loop used up.
            if (!g_engine.jobs.empty())
                wake();
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool start_pump() {
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof klass;
    klass.lpfnWndProc = pump_procedure;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = kPumpClass;
    RegisterClassExW(&klass);
    // A message-only window: it is not shown and belongs to the thread that creates it, so its
    // messages arrive through that thread's loop. This must therefore run on the UI thread.
    g_engine.pump = CreateWindowExW(0, kPumpClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (!g_engine.pump)
        return false;
    // Looks for new commands every 30 ms, as long as the program keeps its message loop running.
    SetTimer(g_engine.pump, kPollTimer, 30, nullptr);
    return true;
}

// An event's handlers, in the order they were added.
template <class Handler> struct Event {
    // Pairs of token and handler. The token is what the program hands back to remove one
    // registration, even if the same handler was added twice.
    std::vector<std::pair<int64_t, ComRef<Handler>>> handlers;
    int64_t next = 1;
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (!handler || !token)
            return E_POINTER;
        // Tokens start at 1 and are not used again after a removal, so an old token cannot remove
        // a newer handler.
        token->value = next++;
        handlers.emplace_back(token->value, ComRef<Handler>(handler));
        return S_OK;
    }
    HRESULT remove(EventRegistrationToken token) {
        // A token that is not in the list removes nothing, and the call still succeeds.
        std::erase_if(handlers, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    template <class... Args> void fire(Args... args) {
        // Walks a copy, because a handler may add or remove handlers of the same event while it
        // runs. A handler added meanwhile is first called at the next firing; one removed
        // meanwhile is still called in this round.
        const auto copy = handlers;
        for (const auto& [token, handler] : copy)
            invoke(handler, args...);
    }
    bool empty() const { return handlers.empty(); }
};

// Writes the add_ and remove_ pair of one event, both behind the thread check and both passing to
// the Event member named last. The # operator puts the event's name in the log entry of a refused
// call.
#define DOUBLE_EVENT(Name, Handler, member)                                                        \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token)          \
        override {                                                                                 \
        DOUBLE_CALL("add_" #Name);                                                                 \
        return member.add(handler, token);                                                         \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {               \
        DOUBLE_CALL("remove_" #Name);                                                              \
        return member.remove(token);                                                               \
    }

// A frame made by the "frame" command. The view number and the test's own frame number are kept
// only to label its log entries, so a test can tell which frame a message was posted to.
class Frame final : public StubICoreWebView2Frame7 {
  public:
    Frame(int view, int id, std::wstring name) : m_view(view), m_id(id), m_name(std::move(name)) {}
    Event<ICoreWebView2FrameWebMessageReceivedEventHandler> messages;
    Event<ICoreWebView2FrameDestroyedEventHandler> destroyed;
    Event<ICoreWebView2FrameChildFrameCreatedEventHandler> children;

    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override {
        DOUBLE_CALL("Frame.get_Name");
        return co_string(m_name, value);
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        DOUBLE_CALL("Frame.PostWebMessageAsJson");
        // The message goes no further than the log, which is where the test reads what the page
        // would have received. A null pointer is logged as an empty text.
        record({{"call", "PostWebMessageAsJson"},
                {"view", m_view},
                {"frame", m_id},
                {"json", to_utf8(json ? json : L"")}});
        return S_OK;
    }
    DOUBLE_EVENT(WebMessageReceived, ICoreWebView2FrameWebMessageReceivedEventHandler, messages)
    DOUBLE_EVENT(Destroyed, ICoreWebView2FrameDestroyedEventHandler, destroyed)
    DOUBLE_EVENT(FrameCreated, ICoreWebView2FrameChildFrameCreatedEventHandler, children)

  private:
    int m_view;
    int m_id;
    std::wstring m_name;
};

class MessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
  public:
    MessageArgs(std::wstring source, std::wstring text)
        : m_source(std::move(source)), m_text(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        DOUBLE_CALL("WebMessageReceivedEventArgs.get_Source");
        return co_string(m_source, value);
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        DOUBLE_CALL("TryGetWebMessageAsString");
        return co_string(m_text, value);
    }
    // The same text in its JSON form, that is, quoted and escaped: a"b is returned as "a\"b". It
    // passes through UTF-8 because the JSON library works on that.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        DOUBLE_CALL("get_WebMessageAsJson");
        return co_string(to_wide(Json(to_utf8(m_text)).dump()), value);
    }

  private:
    std::wstring m_source;
    std::wstring m_text;
};

class FrameCreatedArgs final : public StubICoreWebView2FrameCreatedEventArgs {
  public:
    explicit FrameCreatedArgs(ICoreWebView2Frame* frame) : m_frame(frame) {}
    HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** value) override {
        DOUBLE_CALL("FrameCreatedEventArgs.get_Frame");
        // An interface handed out through a pointer carries a reference of its own, which the
        // caller releases. Without this AddRef, that release would use up the reference held by
        // m_frame.
        m_frame->AddRef();
        *value = m_frame.get();
        return S_OK;
    }

  private:
    ComRef<ICoreWebView2Frame> m_frame;
};

class NewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
  public:
    explicit NewWindowArgs(std::wstring uri) : m_uri(std::move(uri)) {}
    // Written by the program's handler during fire() and read by run_command straight after it,
    // which works because the handlers run inside that call.
    BOOL handled = FALSE;
    bool window_given = false;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        DOUBLE_CALL("NewWindowRequestedEventArgs.get_Uri");
        return co_string(m_uri, value);
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
        DOUBLE_CALL("NewWindowRequestedEventArgs.put_Handled");
        handled = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
        DOUBLE_CALL("NewWindowRequestedEventArgs.get_Handled");
        *value = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override {
        DOUBLE_CALL("NewWindowRequestedEventArgs.put_NewWindow");
        // Notes only that a window was offered; the test is told so as "window_given".
        window_given = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }

  private:
    std::wstring m_uri;
};

// Holds what the program passed to CreateWebResourceResponse. run_command casts back to this type
// to read the fields, so a response given to put_Response has to come from that method.
class Response final : public StubICoreWebView2WebResourceResponse {
  public:
    int status = 0;
    std::wstring reason;
    std::wstring headers;
    std::string body;
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
        *value = status;
        return S_OK;
    }
};

class Request final : public StubICoreWebView2WebResourceRequest {
  public:
    explicit Request(std::wstring uri) : m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        DOUBLE_CALL("WebResourceRequest.get_Uri");
        return co_string(m_uri, value);
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* value) override {
        DOUBLE_CALL("WebResourceRequest.get_Method");
        // The "resource" command has no field for a method, so each request is a GET.
        return co_string(L"GET", value);
    }

  private:
    std::wstring m_uri;
};

class ResourceArgs final : public StubICoreWebView2WebResourceRequestedEventArgs {
  public:
    ResourceArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : m_request(ComRef<ICoreWebView2WebResourceRequest>::adopt(new Request(std::move(uri)))),
          m_context(context) {}
    // Stays null when no handler answers, which run_command reports as a null status. If several
    // handlers answer, the last one counts.
    ComRef<ICoreWebView2WebResourceResponse> response;
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** value) override {
        DOUBLE_CALL("WebResourceRequestedEventArgs.get_Request");
        m_request->AddRef();
        *value = m_request.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
        DOUBLE_CALL("WebResourceRequestedEventArgs.put_Response");
        response = ComRef(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) override {
        DOUBLE_CALL("WebResourceRequestedEventArgs.get_ResourceContext");
        *value = m_context;
        return S_OK;
    }

  private:
    ComRef<ICoreWebView2WebResourceRequest> m_request;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT m_context;
};

class NavigationStartingArgs final : public StubICoreWebView2NavigationStartingEventArgs {
  public:
    NavigationStartingArgs(std::wstring uri, UINT64 id, bool user)
        : m_uri(std::move(uri)), m_id(id), m_user(user) {}
    // Starts as FALSE, so a navigation goes on unless a handler objects. start_navigation reads it
    // once all handlers have run.
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* value) override {
        DOUBLE_CALL("NavigationStartingEventArgs.get_Uri");
        return co_string(m_uri, value);
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = m_user;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
        *value = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
        DOUBLE_CALL("NavigationStartingEventArgs.put_Cancel");
        cancel = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = m_id;
        return S_OK;
    }

  private:
    std::wstring m_uri;
    UINT64 m_id;
    BOOL m_user;
};

class ContentLoadingArgs final : public StubICoreWebView2ContentLoadingEventArgs {
  public:
    ContentLoadingArgs(UINT64 id, bool error_page) : m_id(id), m_error_page(error_page) {}
    HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
        *value = m_error_page;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = m_id;
        return S_OK;
    }

  private:
    UINT64 m_id;
    BOOL m_error_page;
};

class NavigationCompletedArgs final : public StubICoreWebView2NavigationCompletedEventArgs {
  public:
    NavigationCompletedArgs(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status)
        : m_id(id), m_status(status) {}
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
        DOUBLE_CALL("NavigationCompletedEventArgs.get_IsSuccess");
        *value = m_status == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* value) override {
        DOUBLE_CALL("NavigationCompletedEventArgs.get_WebErrorStatus");
        *value = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* value) override {
        *value = m_id;
        return S_OK;
    }

  private:
    UINT64 m_id;
    COREWEBVIEW2_WEB_ERROR_STATUS m_status;
};

class ProcessFailedArgs final : public StubICoreWebView2ProcessFailedEventArgs2 {
  public:
    ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                      COREWEBVIEW2_PROCESS_FAILED_REASON reason, int exit_code)
        : m_kind(kind), m_reason(reason), m_exit_code(exit_code) {}
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* value) override {
        DOUBLE_CALL("ProcessFailedEventArgs.get_ProcessFailedKind");
        *value = m_kind;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* value) override {
        DOUBLE_CALL("ProcessFailedEventArgs.get_Reason");
        *value = m_reason;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ExitCode(int* value) override {
        DOUBLE_CALL("ProcessFailedEventArgs.get_ExitCode");
        *value = m_exit_code;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ProcessDescription(LPWSTR* value) override {
        return co_string(L"", value);
    }

  private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
    COREWEBVIEW2_PROCESS_FAILED_REASON m_reason;
    int m_exit_code;
};

class Settings final : public StubICoreWebView2Settings9 {
  public:
    explicit Settings(int view) : m_view(view) {}
// Writes the put_ and get_ pair of one setting. Values are kept in m_values under the setting's
// name, each change is logged with its view, and a setting the program has not put reads as FALSE.
#define DOUBLE_SETTING(Name)                                                                       \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                                    \
        DOUBLE_CALL("put_" #Name);                                                                 \
        m_values[#Name] = value != FALSE;                                                          \
        record(                                                                                    \
            {{"call", "setting"}, {"view", m_view}, {"name", #Name}, {"value", value != FALSE}});  \
        return S_OK;                                                                               \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                                   \
        DOUBLE_CALL("get_" #Name);                                                                 \
        *value = m_values[#Name];                                                                  \
        return S_OK;                                                                               \
    }
    DOUBLE_SETTING(IsScriptEnabled)
    DOUBLE_SETTING(IsWebMessageEnabled)
    DOUBLE_SETTING(AreDefaultScriptDialogsEnabled)
    DOUBLE_SETTING(IsStatusBarEnabled)
    DOUBLE_SETTING(AreDevToolsEnabled)
    DOUBLE_SETTING(AreDefaultContextMenusEnabled)
    DOUBLE_SETTING(AreHostObjectsAllowed)
    DOUBLE_SETTING(IsZoomControlEnabled)
    DOUBLE_SETTING(IsBuiltInErrorPageEnabled)
    DOUBLE_SETTING(AreBrowserAcceleratorKeysEnabled)
    DOUBLE_SETTING(IsPasswordAutosaveEnabled)
    DOUBLE_SETTING(IsGeneralAutofillEnabled)
    DOUBLE_SETTING(IsPinchZoomEnabled)
    DOUBLE_SETTING(IsSwipeNavigationEnabled)
    DOUBLE_SETTING(IsReputationCheckingRequired)
    DOUBLE_SETTING(IsNonClientRegionSupportEnabled)
#undef DOUBLE_SETTING

    bool value(const std::string& name) const {
        // Looks the name up without adding it, and treats a setting that was not put as off, the
        // same answer the getters give.
        auto it = m_values.find(name);
        return it != m_values.end() && it->second;
    }

  private:
    int m_view;
    std::map<std::string, bool> m_values;
};

// One web view with its controller: the program sees the two interfaces of one object pair.
class View final : public StubICoreWebView2_22 {
  public:
    View(int id, HWND parent) : m_id(id), m_parent(parent) {
        // One object reached in two ways: m_settings holds the reference and is handed to the
        // program, while m_values lets the double call value(), which the interface does not have.
        // The raw pointer is good for as long as m_settings is.
        m_values = new Settings(id);
        m_settings = ComRef<ICoreWebView2Settings>::adopt(m_values);
    }
    int id() const { return m_id; }
    HWND parent() const { return m_parent; }
    // Set by Controller::Close. Navigation steps already in the queue look at it when their turn
    // comes and end there, so a closed view gets no more navigation events.
    bool closed = false;
    // The browser process behind the view has exited: the view is of no use any more, and every
    // call that needs the browser fails, until the program builds a new environment.
    bool dead = false;
    // The outcome of this view's later navigations (UNKNOWN: success).
    COREWEBVIEW2_WEB_ERROR_STATUS navigation_status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    // Keyed by the number the test chose. Using a number again puts the new frame in the place of
    // the old one.
    std::map<int, ComRef<Frame>> frames;
    // The page's script is stuck: scripts the program runs complete only once it answers again.
    bool hung = false;
    // Completions of scripts run while the view is hung, in order. The "hang" command hands them
    // to later() when the page answers again.
    std::vector<std::function<void()>> held_scripts;

    Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    Event<ICoreWebView2ContentLoadingEventHandler> content_loading;
    Event<ICoreWebView2SourceChangedEventHandler> source_changed;
    Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    Event<ICoreWebView2WebMessageReceivedEventHandler> messages;
    Event<ICoreWebView2NewWindowRequestedEventHandler> new_window;
    Event<ICoreWebView2ProcessFailedEventHandler> process_failed;
    Event<ICoreWebView2WebResourceRequestedEventHandler> resources;
    Event<ICoreWebView2ContainsFullScreenElementChangedEventHandler> fullscreen;
    Event<ICoreWebView2FrameCreatedEventHandler> frame_created;
    Event<ICoreWebView2DocumentTitleChangedEventHandler> title_changed;
    // Address patterns as the program gave them; the "resource" command tests its address against
    // them.
    std::vector<std::wstring> filters;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** value) override {
        DOUBLE_CALL("get_Settings");
        m_settings->AddRef();
        *value = m_settings.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        DOUBLE_CALL("get_Source");
        return co_string(m_source, value);
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        DOUBLE_CALL("Navigate");
        if (dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        if (closed)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        record({{"call", "Navigate"}, {"view", m_id}, {"uri", to_utf8(uri ? uri : L"")}});
        // Only queues the first step. NavigationStarting and what follows arrive through the
        // message loop, after Navigate has returned.
        start_navigation(uri ? uri : L"", false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        DOUBLE_CALL("NavigateToString");
        record(
            {{"call", "NavigateToString"}, {"view", m_id}, {"length", std::wstring(html).size()}});
        // Handled as a navigation to about:blank, so that is the address the later events and log
        // entries show; of the document itself only the length is logged.
        start_navigation(L"about:blank", false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        DOUBLE_CALL("Reload");
        if (dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        record({{"call", "Reload"}, {"view", m_id}});
        // Loads the address of the present document. After a cancelled navigation that is still
        // the old one, since m_source changes only when a new document starts loading.
        start_navigation(m_source, false);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        DOUBLE_CALL("Stop");
        // Only logged: the steps of a navigation already in the queue still run.
        record({{"call", "Stop"}, {"view", m_id}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        DOUBLE_CALL("AddScriptToExecuteOnDocumentCreated");
        const std::string text = to_utf8(script ? script : L"");
        // The log gets the length in UTF-8 and the beginning of the script, enough for a test to
        // recognise it without copying the whole text into every log.
        record({{"call", "AddScriptToExecuteOnDocumentCreated"},
                {"view", m_id},
                {"length", text.size()},
                {"head", text.substr(0, 200)}});
        ComRef<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler(done);
        // Each view counts its own scripts, so the first gets "script-1" and the next "script-2".
        // The job keeps a copy of the text, because the pointer passed to the handler must be
        // valid when it runs.
        const std::wstring id = L"script-" + std::to_wstring(++m_scripts);
        later([handler, id] { invoke(handler, S_OK, id.c_str()); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
        DOUBLE_CALL("ExecuteScript");
        if (dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        record({{"call", "ExecuteScript"},
                {"view", m_id},
                {"script", to_utf8(script ? script : L"")}});
        ComRef<ICoreWebView2ExecuteScriptCompletedHandler> handler(done);
        // No script is run. The completion reports success with the JSON text null, so the program
        // cannot learn anything about the page from it.
        auto complete = [handler] { invoke(handler, S_OK, L"null"); };
        // For a hung page the call itself still succeeds and only its completion is kept back, so
        // the program has to cope with an answer that does not come.
        if (hung)
            held_scripts.push_back(std::move(complete));
        else
            later(std::move(complete));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        DOUBLE_CALL("PostWebMessageAsJson");
        if (dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        record({{"call", "PostWebMessageAsJson"},
                {"view", m_id},
                {"json", to_utf8(json ? json : L"")}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        DOUBLE_CALL("PostWebMessageAsString");
        record({{"call", "PostWebMessageAsString"},
                {"view", m_id},
                {"text", to_utf8(text ? text : L"")}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
        DOUBLE_CALL("get_ContainsFullScreenElement");
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        DOUBLE_CALL("AddWebResourceRequestedFilter");
        // The kind of resource is not kept, so a filter matches by address alone.
        filters.emplace_back(uri ? uri : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
        LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override {
        DOUBLE_CALL("AddWebResourceRequestedFilterWithRequestSourceKinds");
        // Logged under the name of the shorter method, so a test looks for one name. The source
        // kinds are not kept, and the pattern joins the same list.
        record({{"call", "AddWebResourceRequestedFilter"}, {"view", m_id}, {"uri", to_utf8(uri)}});
        filters.emplace_back(uri ? uri : L"");
        return S_OK;
    }
    DOUBLE_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                 navigation_starting)
    DOUBLE_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading)
    DOUBLE_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed)
    DOUBLE_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                 navigation_completed)
    DOUBLE_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, messages)
    DOUBLE_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window)
    DOUBLE_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
    DOUBLE_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resources)
    DOUBLE_EVENT(ContainsFullScreenElementChanged,
                 ICoreWebView2ContainsFullScreenElementChangedEventHandler, fullscreen)
    DOUBLE_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, frame_created)
    DOUBLE_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, title_changed)

    // A navigation as the engine runs it: starting, then (unless cancelled) the new document or
    // the failure, each step a message of its own.
    UINT64 start_navigation(std::wstring uri, bool user) {
        // Numbers run from 1 within each view. All steps of one navigation carry the same number,
        // which lets the program tell overlapping navigations apart.
        const UINT64 id = ++m_navigations;
        // The queued steps hold this reference, so the view outlives them even if the program has
        // released its own.
        ComRef<View> self(this);
        later([self, uri, id, user] {
            // The view may have been closed between queueing and delivery, so each step asks
            // again.
            if (self->closed)
                return;
            auto args =
                ComRef<NavigationStartingArgs>::adopt(new NavigationStartingArgs(uri, id, user));
            self->navigation_starting.fire(
                static_cast<ICoreWebView2*>(self.get()),
                static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
            if (args->cancel) {
                record({{"event", "navigation-cancelled"},
                        {"view", self->m_id},
                        {"uri", to_utf8(uri)}});
                // A cancelled navigation still completes, as a step of its own and with the status
                // for cancelled. There is no ContentLoading, and the view keeps its old address.
                later([self, id] {
                    self->complete(id, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
                });
                return;
            }
            // The outcome is fixed here, after the starting handlers have run. A
            // "navigation-outcome" command that comes later affects only navigations that have not
            // yet reached this point.
            const COREWEBVIEW2_WEB_ERROR_STATUS status = self->navigation_status;
            later([self, uri, id, status] {
                if (self->closed)
                    return;
                // The engine's own error page replaces a failed document, so the address and the
                // document change either way.
                self->m_source = uri;
                auto loading = ComRef<ContentLoadingArgs>::adopt(
                    new ContentLoadingArgs(id, status != COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN));
                self->content_loading.fire(
                    static_cast<ICoreWebView2*>(self.get()),
                    static_cast<ICoreWebView2ContentLoadingEventArgs*>(loading.get()));
                // The third step of an uncancelled navigation: starting, loading and completed
                // each take their own turn in the queue, so other jobs and commands can come in
                // between.
                later([self, id, status] { self->complete(id, status); });
            });
        });
        // Known before any event has been delivered. The "navigate" command reports it, and the
        // test can match it with the "navigation" field of the completed entry.
        return id;
    }
    void complete(UINT64 id, COREWEBVIEW2_WEB_ERROR_STATUS status) {
        if (closed)
            return;
        // Written before the handlers run, so in the log it precedes the calls they make. For a
        // cancelled navigation the address is that of the document still shown.
        record({{"event", "navigation-completed"},
                {"view", m_id},
                {"navigation", id},
                {"status", static_cast<int>(status)},
                {"uri", to_utf8(m_source)},
                // The settings the new document was made with.
                {"non_client_regions", m_values->value("IsNonClientRegionSupportEnabled")}});
        auto args = ComRef<NavigationCompletedArgs>::adopt(new NavigationCompletedArgs(id, status));
        navigation_completed.fire(
            static_cast<ICoreWebView2*>(this),
            static_cast<ICoreWebView2NavigationCompletedEventArgs*>(args.get()));
    }

  private:
    int m_id;
    HWND m_parent;
    ComRef<ICoreWebView2Settings> m_settings;
    Settings* m_values; // m_settings, as the double sees it
    std::wstring m_source = L"about:blank";
    UINT64 m_navigations = 0;
    int m_scripts = 0;
};

// The window side of a view. It has visibility and bounds of its own and shares the View, whose
// closed and dead flags decide which calls still succeed.
class Controller final : public StubICoreWebView2Controller4 {
  public:
    explicit Controller(ComRef<View> view) : m_view(std::move(view)) {}
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** value) override {
        DOUBLE_CALL("get_CoreWebView2");
        // After Close or a browser exit the program cannot get the web view from here any more,
        // though a pointer it already holds stays valid.
        if (m_view->closed || m_view->dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        m_view->AddRef();
        *value = static_cast<ICoreWebView2*>(m_view.get());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
        DOUBLE_CALL("put_AllowExternalDrop");
        record(
            {{"call", "put_AllowExternalDrop"}, {"view", m_view->id()}, {"value", value != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
        DOUBLE_CALL("get_IsVisible");
        *value = m_visible;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
        DOUBLE_CALL("put_IsVisible");
        // Checked before the value is stored, so a refused call changes nothing and leaves no log
        // entry that could pass for success.
        if (m_view->dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        m_visible = value;
        record({{"call", "put_IsVisible"}, {"view", m_view->id()}, {"value", value != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
        DOUBLE_CALL("get_Bounds");
        *value = m_bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
        DOUBLE_CALL("put_Bounds");
        if (m_view->dead)
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        m_bounds = value;
        // Logged as left, top, right, bottom. These are edges, not a size: a width is right minus
        // left.
        record({{"call", "put_Bounds"},
                {"view", m_view->id()},
                {"bounds", {value.left, value.top, value.right, value.bottom}}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        DOUBLE_CALL("NotifyParentWindowPositionChanged");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
        DOUBLE_CALL("MoveFocus");
        record({{"call", "MoveFocus"}, {"view", m_view->id()}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        DOUBLE_CALL("Close");
        record({{"call", "Close"}, {"view", m_view->id()}});
        // Only marks the view. It stays in g_engine.views, so commands still find it by number and
        // the numbers of later views do not change.
        m_view->closed = true;
        return S_OK;
    }

  private:
    ComRef<View> m_view;
    BOOL m_visible = TRUE;
    RECT m_bounds{};
};

// Logs the options the program sets. They are not carried over to the view, because
// CreateCoreWebView2ControllerWithOptions ignores its options argument; the log is where a test
// checks them.
class ControllerOptions final : public StubICoreWebView2ControllerOptions {
  public:
    HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override {
        DOUBLE_CALL("put_IsInPrivateModeEnabled");
        record({{"call", "put_IsInPrivateModeEnabled"}, {"value", value != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR name) override {
        DOUBLE_CALL("put_ProfileName");
        record({{"call", "put_ProfileName"}, {"value", to_utf8(name ? name : L"")}});
        return S_OK;
    }
};

// Makes controllers and responses. It has no state of its own: views are kept in g_engine, so
// their numbers run on when the program builds a second environment.
class Environment final : public StubICoreWebView2Environment10 {
  public:
    HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** value) override {
        DOUBLE_CALL("CreateCoreWebView2ControllerOptions");
        *value = new ControllerOptions;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
        HWND parent, ICoreWebView2ControllerOptions*,
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        DOUBLE_CALL("CreateCoreWebView2ControllerWithOptions");
        // Both ways of creating a controller meet in create_controller, so they log the same call
        // name and number views from the same count.
        return create_controller(parent, done);
    }
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
        DOUBLE_CALL("CreateCoreWebView2Controller");
        return create_controller(parent, done);
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** value) override {
        DOUBLE_CALL("CreateWebResourceResponse");
        auto* response = new Response;
        response->status = status;
        response->reason = reason ? reason : L"";
        response->headers = headers ? headers : L"";
        if (content) {
            char buffer[4096];
            ULONG read = 0;
            // The stream is read to its end at once, from its current position, in pieces of up to
            // 4096 bytes: 10,000 bytes come as 4096, 4096 and 1808, and the next read returns 0
            // and ends the loop.
            while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0)
                response->body.append(buffer, read);
        }
        *value = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* value) override {
        DOUBLE_CALL("get_BrowserVersionString");
        return co_string(L"156.0.0.0 (engine double)", value);
    }

  private:
    HRESULT create_controller(HWND parent,
                              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
        // Refused in the call itself, before a number is given out, so a failed attempt leaves no
        // gap in the numbering.
        if (!IsWindow(parent) || !done)
            return E_INVALIDARG;
        // One more than the views so far, so the first is 1. find_view relies on this when it
        // subtracts 1.
        const int id = static_cast<int>(g_engine.views.size()) + 1;
        record({{"call", "CreateCoreWebView2Controller"},
                {"view", id},
                {"in_handler", g_engine.handler_depth > 0}});
        auto view = ComRef<View>::adopt(new View(id, parent));
        view->AddRef(); // The engine's own reference: views stay known to the test's commands.
        g_engine.views.push_back(view.get());
        auto controller = ComRef<ICoreWebView2Controller>::adopt(new Controller(view));
        // Queued ahead of the completion below, and the queue keeps its order, so these commands
        // run while the program is still waiting for its controller. Emptying the list ties them
        // to this view alone. The view is already in the list, so they can address it.
        for (auto& command : std::exchange(g_engine.while_starting, {}))
            later([command] { run_command(command); });
        ComRef<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(done);
        // The job's reference keeps the controller alive until the handler has run. After that it
        // lives on only if the program took a reference of its own.
        later([handler, controller] { invoke(handler, S_OK, controller.get()); });
        return S_OK;
    }
};

View* find_view(const Json& command) {
    // A command that names no view means view 1. With two views, 2 gives index 1, while 0 and 3
    // give null.
    const int id = command.value("view", 1);
    if (id < 1 || id > static_cast<int>(g_engine.views.size()))
        return nullptr;
    return g_engine.views[static_cast<std::size_t>(id - 1)];
}

// The dialogs of the UI thread that `owner` owns.
std::vector<HWND> owned_dialogs(HWND owner) {
    struct Search {
        HWND owner;
        std::vector<HWND> found;
    } search{owner, {}};
    // The callback is a plain function pointer and cannot capture anything, so the owner and the
    // result list travel through the LPARAM. Returning TRUE keeps the enumeration going to the
    // last window.
    EnumThreadWindows(
        g_engine.thread,
        [](HWND window, LPARAM data) -> BOOL {
            auto* wanted = reinterpret_cast<Search*>(data);
            wchar_t name[64] = {};
            GetClassNameW(window, name, 64);
            // #32770 is the window class Windows gives its dialogs. Testing the owner as well
            // leaves out dialogs that belong to another view's window.
            if (GetWindow(window, GW_OWNER) == wanted->owner && std::wstring(name) == L"#32770")
                wanted->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

Json window_state(HWND window) {
    // A view can outlast its window, so a window that is gone is an ordinary answer here and has
    // no other fields.
    if (!IsWindow(window))
        return {{"exists", false}};
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    RECT rect{};
    GetWindowRect(window, &rect);
    // WS_CAPTION is made of two style bits, one of them shared with a plain border. Comparing
    // against the whole mask keeps a window with only a border from counting as captioned.
    return {{"exists", true},
            {"visible", IsWindowVisible(window) != FALSE},
            {"minimized", IsIconic(window) != FALSE},
            {"maximized", IsZoomed(window) != FALSE},
            {"caption", (GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION},
            {"title", to_utf8(title)},
            {"rect", {rect.left, rect.top, rect.right, rect.bottom}}};
}

// One command of the test; each ends with an "done" record naming it, so the test knows when
// the command's own effects (which run in the program's handlers) are over.
void run_command(const Json& command) {
    const std::string what = command.value("do", "");
    // The tag is returned unchanged, or as null if there was none, so a test that sends the same
    // command twice can tell the answers apart.
    Json done = {{"done", what}, {"tag", command.value("tag", Json())}};
    if (what == "while-starting") {
        // Only stored here, and this entry confirms just that. When the stored command runs, it
        // writes a "done" entry of its own.
        g_engine.while_starting.push_back(command.value("then", Json::object()));
        record(done);
        return;
    }
    View* view = find_view(command);
    // "views" is the one command past this point that needs no view, so it works before the first
    // has been created. For it the pointer may be null, and the cast below leaves it null.
    if (what != "views" && !view) {
        done["error"] = "no such view";
        record(done);
        return;
    }
    auto* core = static_cast<ICoreWebView2*>(view);
    if (what == "views") {
        Json views = Json::array();
        for (View* v : g_engine.views)
            views.push_back(
                {{"view", v->id()}, {"closed", v->closed}, {"window", window_state(v->parent())}});
        done["views"] = views;
    } else if (what == "window") {
        done["window"] = window_state(view->parent());
    } else if (what == "frame") {
        // A frame appears in the view's document.
        const int id = command.value("frame", 1);
        auto frame =
            ComRef<Frame>::adopt(new Frame(view->id(), id, to_wide(command.value("name", ""))));
        // Stored before the event is fired, so the test can reach the frame by number even if the
        // program keeps no reference to it.
        view->frames[id] = frame;
        auto args = ComRef<FrameCreatedArgs>::adopt(new FrameCreatedArgs(frame.get()));
        view->frame_created.fire(core,
                                 static_cast<ICoreWebView2FrameCreatedEventArgs*>(args.get()));
        // Counted after the event, so it shows whether the program's FrameCreated handler
        // subscribed to the new frame's messages. Zero means that messages sent to this frame
        // would reach nobody.
        done["handlers"] = frame->messages.handlers.size();
    } else if (what == "message") {
        // A web message from the top-level document or from one frame, from the given address.
        auto args = ComRef<MessageArgs>::adopt(new MessageArgs(to_wide(command.value("source", "")),
                                                               to_wide(command.value("text", ""))));
        if (command.contains("frame")) {
            auto it = view->frames.find(command["frame"].get<int>());
            if (it == view->frames.end()) {
                done["error"] = "no such frame";
            } else {
                it->second->messages.fire(
                    static_cast<ICoreWebView2Frame*>(it->second.get()),
                    static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
            }
        } else {
            // Counted before firing. With a count of zero the message is lost without an error,
            // and this number is how the test notices.
            done["handlers"] = view->messages.handlers.size();
            view->messages.fire(core,
                                static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
        }
    } else if (what == "navigation-outcome") {
        // Stays in force for the view's later navigations until it is set again. A missing status
        // means 0, which is UNKNOWN and so stands for success.
        view->navigation_status =
            static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(command.value("status", 0));
    } else if (what == "navigate") {
        // A navigation the page itself starts (a link, a script).
        done["navigation"] = view->start_navigation(to_wide(command.value("uri", "")), true);
    } else if (what == "process-failed") {
        auto args = ComRef<ProcessFailedArgs>::adopt(new ProcessFailedArgs(
            static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.value("kind", 0)),
            static_cast<COREWEBVIEW2_PROCESS_FAILED_REASON>(command.value("reason", 0)),
            command.value("exit_code", 1)));
        // Counts the handlers of the view named in the command, even when the event goes on to
        // reach the others.
        done["handlers"] = view->process_failed.handlers.size();
        // A browser process exit reaches every view of the environment.
        if (command.value("kind", 0) == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
            // All views are marked first and the events follow in a second pass. A handler that
            // reacts by touching another view then finds that one dead as well.
            for (View* v : g_engine.views)
                v->dead = true;
            for (View* v : g_engine.views)
                if (!v->closed)
                    v->process_failed.fire(
                        static_cast<ICoreWebView2*>(v),
                        static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
        } else {
            view->process_failed.fire(
                core, static_cast<ICoreWebView2ProcessFailedEventArgs*>(args.get()));
        }
    } else if (what == "hang") {
        // The page stops answering ("on": true) or answers again, completing what it held.
        view->hung = command.value("on", true);
        // Released through later() rather than called here, so the completions arrive one at a
        // time, in the order the scripts were run, after this command has ended.
        if (!view->hung)
            for (auto& job : std::exchange(view->held_scripts, {}))
                later(std::move(job));
    } else if (what == "dialogs") {
        // The dialogs owned by the view's window, as the user would see them, by title.
        Json dialogs = Json::array();
        for (HWND dialog : owned_dialogs(view->parent())) {
            wchar_t title[256] = {};
            GetWindowTextW(dialog, title, 256);
            dialogs.push_back(
                {{"title", to_utf8(title)}, {"visible", IsWindowVisible(dialog) != 0}});
        }
        done["dialogs"] = dialogs;
    } else if (what == "press") {
        // Presses a button of the task dialog of that title, as a click would.
        const std::wstring title = to_wide(command.value("title", ""));
        bool pressed = false;
        for (HWND dialog : owned_dialogs(view->parent())) {
            wchar_t text[256] = {};
            GetWindowTextW(dialog, text, 256);
            if (title == text) {
                // Posted, not sent, so the dialog reacts only after this command is over.
                // "pressed" therefore means that a dialog with this title was found, not that it
                // has closed.
                PostMessageW(dialog, TDM_CLICK_BUTTON, command.value("button", 0), 0);
                pressed = true;
            }
        }
        done["pressed"] = pressed;
    } else if (what == "new-window") {
        auto args =
            ComRef<NewWindowArgs>::adopt(new NewWindowArgs(to_wide(command.value("uri", ""))));
        view->new_window.fire(core,
                              static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
        // The handlers have returned by now, so these are their final answers. Both stay false if
        // no handler was registered.
        done["handled"] = args->handled != FALSE;
        done["window_given"] = args->window_given;
    } else if (what == "resource") {
        // A request the engine would make; the program sees it only where its filters match.
        const std::wstring uri = to_wide(command.value("uri", ""));
        bool matched = false;
        for (const auto& filter : view->filters) {
            const std::wstring prefix = filter.substr(0, filter.find(L'*'));
            matched = matched || uri.rfind(prefix, 0) == 0;
        }
        // Reported whether or not a handler runs, which separates "no filter matched" from "the
        // program saw it and gave no answer".
        done["filtered"] = matched;
        if (matched) {
            auto args = ComRef<ResourceArgs>::adopt(new ResourceArgs(
                uri, static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(command.value("context", 1))));
            view->resources.fire(
                core, static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
            if (auto* response = static_cast<Response*>(args->response.get())) {
                done["status"] = response->status;
                done["reason"] = to_utf8(response->reason);
                done["headers"] = to_utf8(response->headers);
                done["body"] = response->body;
            } else {
                // No answer from the program: the request would go to the network.
                done["status"] = nullptr;
            }
        }
    } else {
        done["error"] = "unknown command";
    }
    // Written last, once the handlers called above have returned. In the log, what they did stands
    // before this entry.
    record(done);
}

// True once the UI thread has been chosen and the pump is running; from then on the thread does
// not change.
bool g_started = false;

} // namespace

// The loader's entry point, with Microsoft's signature.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* completed) {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // Asks about the calling thread's apartment without changing it. The answer is judged further
    // down, after the arguments have been collected, so that a refused call is logged with them
    // too.
    const HRESULT apartment = CoGetApartmentType(&type, &qualifier);
    Json entry = {
        {"call", "CreateCoreWebView2EnvironmentWithOptions"},
        {"browser_folder", browser_folder ? Json(to_utf8(browser_folder)) : Json()},
        {"user_data_folder", user_data_folder ? Json(to_utf8(user_data_folder)) : Json()}};
    // The options may be null. Each getter that fails just leaves its field out of the entry.
    if (options) {
        CoString text;
        if (SUCCEEDED(options->get_AdditionalBrowserArguments(text.put())))
            entry["arguments"] = to_utf8(text.get());
        if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(text.put())))
            entry["target_version"] = to_utf8(text.get());
        if (SUCCEEDED(options->get_Language(text.put())))
            entry["language"] = to_utf8(text.get());
    }
    if (apartment == CO_E_NOTINITIALIZED) {
        entry["violation"] = "no COM apartment";
        record(entry);
        return CO_E_NOTINITIALIZED;
    }
    // The first single-threaded apartment of a process is reported as MAINSTA and later ones as
    // STA; both have the message loop that deliveries need.
    if (FAILED(apartment) || (type != APTTYPE_STA && type != APTTYPE_MAINSTA)) {
        entry["violation"] = "not a single-threaded apartment";
        record(entry);
        return RPC_E_CHANGED_MODE;
    }
    if (!completed)
        return E_POINTER;
    const std::wstring runtime = environment_variable(L"VELMORA_ENGINE_DOUBLE_RUNTIME");
    entry["runtime"] = to_utf8(runtime);
    // Logged before the runtime is judged, so the test sees the attempt even when it is refused as
    // missing.
    record(entry);
    if (runtime == L"missing")
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (g_started) {
        // One UI thread per process here: a second environment must come from the same one.
        if (HRESULT refused = check_call("CreateCoreWebView2EnvironmentWithOptions");
            FAILED(refused))
            return refused;
    } else {
        // Whichever thread creates the first environment becomes the UI thread. The pump is made
        // right after, on the same thread, because its window must belong to it.
        g_engine.thread = GetCurrentThreadId();
        if (!start_pump())
            return HRESULT_FROM_WIN32(GetLastError());
        // Set only after the pump exists, so a failed start can be tried again from the beginning.
        g_started = true;
    }
    ComRef<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(completed);
    if (runtime == L"missing-later") {
        // The call itself succeeds and the failure comes through the message loop with a null
        // environment. The program has to handle both this way and the refusal in the call.
        later([handler] { invoke(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr); });
        return S_OK;
    }
    auto environment = ComRef<ICoreWebView2Environment>::adopt(new Environment);
    // Holds both the handler and the environment until delivery, since the caller may release its
    // handler as soon as this function returns.
    later([handler, environment] { invoke(handler, S_OK, environment.get()); });
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    const std::wstring runtime = environment_variable(L"VELMORA_ENGINE_DOUBLE_RUNTIME");
    // Both ways of being missing look the same here, because this call has no completion in which
    // to fail later. The caller's pointer is cleared, so it is not left with an old value.
    if (runtime == L"missing" || runtime == L"missing-later") {
        if (version)
            *version = nullptr;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return co_string(L"156.0.0.0", version);
}
