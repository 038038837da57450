#include "shell/win32/win32_backend.hpp"

#include "shell/guard.hpp"
#include "shell/win32/win32_window.hpp"

#include <objbase.h>
#include <shellscalingapi.h>

#include <algorithm>

namespace velmora::shell::win32 {

namespace {

constexpr const wchar_t* kDispatchClass = L"velmora.dispatch";
// Asks the dispatch window to run the queued jobs.
constexpr UINT kRunJobs = WM_APP + 1;

// A copy that plays no part in single-copy hand-overs: every start runs as its own copy.
class SoloChannel final : public InstanceChannel {
  public:
    Role claim(Receiver) override { return Role::Alone; }
    bool hand_over(const std::string&) override { return false; }
    void release() override {}
};

Result<void> register_dispatch_class() {
    WNDCLASSEXW klass{};
    klass.cbSize = sizeof(klass);
    klass.lpfnWndProc = DefWindowProcW;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = kDispatchClass;
    if (!RegisterClassExW(&klass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return make_error("cannot register the dispatch window class (error " +
                          std::to_string(GetLastError()) + ")");
    return success();
}

} // namespace

ComApartment::ComApartment()
    // No OLE 1 DDE window: the program takes no part in that old protocol.
    : m_result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}

ComApartment::~ComApartment() {
    // Each successful entry (S_FALSE too: the thread was in the apartment already) is left once.
    if (SUCCEEDED(m_result))
        CoUninitialize();
}

void make_process_dpi_aware() {
    // Both calls fail once awareness is set, by the manifest or before: what was chosen stays.
    if (SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
        return;
    if (GetLastError() == ERROR_ACCESS_DENIED)
        return;
    if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))
        SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE);
}

Win32Backend::Win32Backend(std::unique_ptr<WebViewFactory> views,
                           std::unique_ptr<InstanceChannel> channel)
    : m_views(std::move(views)),
      m_channel(channel ? std::move(channel) : std::make_unique<SoloChannel>()),
      m_thread(GetCurrentThreadId()) {}

Result<std::unique_ptr<Win32Backend>>
Win32Backend::create(std::unique_ptr<WebViewFactory> views,
                     std::unique_ptr<InstanceChannel> channel) {
    if (!views)
        return make_error("no web view factory");
    VELMORA_TRY(register_dispatch_class());
    VELMORA_TRY(Win32Window::register_class());
    std::unique_ptr<Win32Backend> self(new Win32Backend(std::move(views), std::move(channel)));
    // Message-only: never shown, never enumerated, not a top-level window the single-copy search
    // or the task bar could see.
    self->m_dispatch = CreateWindowExW(0, kDispatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       GetModuleHandleW(nullptr), nullptr);
    if (!self->m_dispatch)
        return make_error("cannot create the dispatch window (error " +
                          std::to_string(GetLastError()) + ")");
    SetWindowLongPtrW(self->m_dispatch, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self.get()));
    SetWindowLongPtrW(self->m_dispatch, GWLP_WNDPROC,
                      reinterpret_cast<LONG_PTR>(&Win32Backend::dispatch_procedure));
    return self;
}

Win32Backend::~Win32Backend() {
    if (m_dispatch) {
        for (const auto& [id, job] : m_timers)
            KillTimer(m_dispatch, static_cast<UINT_PTR>(id));
        SetWindowLongPtrW(m_dispatch, GWLP_USERDATA, 0);
        DestroyWindow(m_dispatch);
    }
}

LRESULT CALLBACK Win32Backend::dispatch_procedure(HWND window, UINT message, WPARAM wparam,
                                                  LPARAM lparam) {
    auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) {
        if (message == kRunJobs) {
            self->run_queued_jobs();
            return 0;
        }
        if (message == WM_TIMER) {
            self->run_timer(static_cast<UINT_PTR>(wparam));
            return 0;
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

Result<std::shared_ptr<Window>> Win32Backend::create_window(const WindowConfig& config) {
    VELMORA_TRY(auto window,
                Win32Window::build(config, m_core, *m_views, [this](std::function<void()> job) {
                    post_to_main(std::move(job));
                }));
    std::shared_ptr<Win32Window> shared(std::move(window));
    std::erase_if(m_windows, [](const auto& known) { return known.expired(); });
    m_windows.push_back(shared);
    return std::shared_ptr<Window>(std::move(shared));
}

void Win32Backend::queue_on_main(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(m_jobs_mutex);
        m_jobs.push_back(std::move(job));
        wake = !m_wake_pending;
        m_wake_pending = true;
    }
    // Outside the lock: the main thread takes it as soon as the message arrives.
    if (wake && !PostMessageW(m_dispatch, kRunJobs, 0, 0)) {
        // The queue is full or the window is gone: the next post tries again.
        std::lock_guard lock(m_jobs_mutex);
        m_wake_pending = false;
    }
}

void Win32Backend::run_queued_jobs() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(m_jobs_mutex);
        jobs.swap(m_jobs);
        m_wake_pending = false;
    }
    // Jobs posted while these run wait for their own wake-up, after the messages already queued.
    for (auto& job : jobs)
        job();
}

bool Win32Backend::on_main_thread() const {
    return GetCurrentThreadId() == m_thread;
}

Backend::TimerId Win32Backend::schedule_timer(std::chrono::milliseconds delay,
                                              std::function<void()> job) {
    TimerId id = m_next_timer++;
    auto ms = delay.count();
    // SetTimer takes at most about 24.8 days and at least USER_TIMER_MINIMUM.
    auto elapse =
        static_cast<UINT>(std::clamp<long long>(ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
    if (!SetTimer(m_dispatch, static_cast<UINT_PTR>(id), elapse, nullptr)) {
        // No timer left in the session: run it on the next turn rather than never.
        queue_on_main(std::move(job));
        return id;
    }
    m_timers.emplace(id, std::move(job));
    return id;
}

void Win32Backend::cancel_timer(TimerId id) {
    if (m_timers.erase(id))
        KillTimer(m_dispatch, static_cast<UINT_PTR>(id));
}

void Win32Backend::run_timer(UINT_PTR id) {
    // One shot: Windows repeats a timer until it is killed.
    KillTimer(m_dispatch, id);
    auto it = m_timers.find(static_cast<TimerId>(id));
    if (it == m_timers.end())
        return;
    auto job = std::move(it->second);
    m_timers.erase(it);
    job();
}

int Win32Backend::run(std::function<void()> on_ready) {
    if (m_quit_requested)
        return m_status;
    // The first job of the loop: whatever was posted before the loop ran goes first.
    post_to_main([this, ready = std::move(on_ready)] {
        if (ready && !m_quit_requested)
            guarded("start-up", ready);
    });
    MSG message;
    for (;;) {
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == 0 || got == -1)
            break;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // Windows still open when the program ends (it was told to quit) stay open, but let go of
    // their web views here, on this thread: the engine then ends its browser processes and frees
    // the profile folder at once, rather than when it notices this process is gone, so a copy
    // started right after this one (an update's relaunch) finds the profile free.
    auto windows = std::move(m_windows);
    for (const auto& known : windows)
        if (auto window = known.lock())
            window->release_web_view();
    return m_status;
}

void Win32Backend::quit(int status) {
    if (!on_main_thread()) {
        post_to_main([this, status] { quit(status); });
        return;
    }
    m_status = status;
    m_quit_requested = true;
    PostQuitMessage(status);
}

} // namespace velmora::shell::win32
