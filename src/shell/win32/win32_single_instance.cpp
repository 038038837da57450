#include "shell/win32/win32_single_instance.hpp"

#include "config/app_config.hpp"
#include "shell/guard.hpp"

#include <cstring>
#include <memory>

namespace velmora::shell::win32 {

namespace {

constexpr const char* kMutexSuffix = "-sim";
constexpr const char* kClassSuffix = "-sic";
constexpr const char* kTitleSuffix = "-siw";

// Layered without attributes, transparent to the mouse, out of the task bar and zero-sized: the
// window exists for FindWindowW and never shows.
constexpr DWORD kExtendedStyle =
    WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT;
constexpr LONG_PTR kStyle = WS_POPUP | WS_VISIBLE;

HINSTANCE module_instance() {
    return ::GetModuleHandleW(nullptr);
}

// A start that ends without a window of its own would otherwise leave the user wondering: the
// copy that holds the session does not respond, and a second one beside it would share its
// profile, its placement file and its updates. So this start says why it ends and what helps.
void report_unanswered() {
    const std::wstring title = velmora::win32::to_wide(config::kProductName);
    const std::wstring text = velmora::win32::to_wide(
        std::string(config::kProductName) +
        " is already running but does not respond. Wait a moment and start it again, or end " +
        config::kProductName + " in Task Manager first.");
    ::MessageBoxW(nullptr, text.c_str(), title.c_str(),
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TASKMODAL);
}

} // namespace

std::wstring Win32InstanceChannel::mutex_name(const std::string& identifier) {
    return velmora::win32::to_wide(identifier + kMutexSuffix);
}

std::wstring Win32InstanceChannel::class_name(const std::string& identifier) {
    return velmora::win32::to_wide(identifier + kClassSuffix);
}

std::wstring Win32InstanceChannel::window_title(const std::string& identifier) {
    return velmora::win32::to_wide(identifier + kTitleSuffix);
}

Win32InstanceChannel::Win32InstanceChannel(const std::string& identifier, Unanswered unanswered,
                                           UINT timeout_ms)
    : m_mutex_name(mutex_name(identifier)), m_class_name(class_name(identifier)),
      m_window_title(window_title(identifier)),
      m_unanswered(unanswered ? std::move(unanswered) : Unanswered(&report_unanswered)),
      m_timeout_ms(timeout_ms) {}

Win32InstanceChannel::~Win32InstanceChannel() {
    release();
}

InstanceChannel::Role Win32InstanceChannel::claim(Receiver receiver) {
    if (m_mutex)
        return Role::Alone;
    // Owned by this thread from the start, so no other copy can slip in between the test and the
    // claim.
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, m_mutex_name.c_str());
    const DWORD error = ::GetLastError();
    if (!mutex)
        return Role::Alone;
    if (error == ERROR_ALREADY_EXISTS) {
        // Only a handle to the running copy's mutex: this copy never owns it.
        ::CloseHandle(mutex);
        m_running_copy = ::FindWindowW(m_class_name.c_str(), m_window_title.c_str());
        // No window: the other copy is still starting or already ending. This copy then runs
        // beside it rather than handing over to nobody.
        return m_running_copy ? Role::Secondary : Role::Alone;
    }
    m_mutex = mutex;
    open_hand_over_window(std::move(receiver));
    // Without a window the copy still holds the mutex and runs; it just takes no hand-overs.
    return Role::Primary;
}

void Win32InstanceChannel::open_hand_over_window(Receiver receiver) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = 0;
    window_class.lpfnWndProc = &Win32InstanceChannel::window_procedure;
    window_class.hInstance = module_instance();
    window_class.lpszClassName = m_class_name.c_str();
    if (!::RegisterClassExW(&window_class)) {
        if (::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return;
    } else {
        m_class_registered = true;
    }

    // The receiver rides along as the creation parameter and becomes the window's user data,
    // which WM_DESTROY frees.
    auto data = std::make_unique<Receiver>(std::move(receiver));
    HWND window = ::CreateWindowExW(kExtendedStyle, m_class_name.c_str(), m_window_title.c_str(), 0,
                                    0, 0, 0, 0, nullptr, nullptr, module_instance(), data.get());
    // Creation fails only before WM_CREATE (which always succeeds), so on failure the data was
    // never adopted and goes with `data`.
    if (!window)
        return;
    (void)data.release();
    ::SetWindowLongPtrW(window, GWL_STYLE, kStyle);
    m_window = window;
}

bool Win32InstanceChannel::hand_over(const std::string& payload) {
    if (!m_running_copy)
        return false;
    DWORD process = 0;
    ::GetWindowThreadProcessId(m_running_copy, &process);
    // Windows only lets a process take the foreground that was allowed to; the copy the user just
    // started has that right and passes it on.
    if (process != 0)
        ::AllowSetForegroundWindow(process);

    std::string bytes = payload;
    if (bytes.empty() || bytes.back() != '\0')
        bytes.push_back('\0');
    COPYDATASTRUCT message{};
    message.dwData = kHandOverMarker;
    message.cbData = static_cast<DWORD>(bytes.size());
    message.lpData = bytes.data();
    // Synchronous: returns once the running copy's receiver has returned, or when the running
    // copy does not take it in time (at once when the system already counts it as hung), so a
    // hung copy never keeps later starts waiting.
    DWORD_PTR answer = 0;
    const LRESULT sent = ::SendMessageTimeoutW(
        m_running_copy, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message),
        SMTO_NORMAL | SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT, m_timeout_ms, &answer);
    if (sent)
        return answer != 0;
    // A copy that ended meanwhile needs no word; one that is still there did not answer.
    if (::IsWindow(m_running_copy) && m_unanswered)
        m_unanswered();
    return false;
}

void Win32InstanceChannel::release() {
    if (m_mutex) {
        ::ReleaseMutex(m_mutex);
        ::CloseHandle(m_mutex);
        m_mutex = nullptr;
    }
    if (m_window) {
        ::DestroyWindow(m_window);
        m_window = nullptr;
    }
    if (m_class_registered) {
        ::UnregisterClassW(m_class_name.c_str(), module_instance());
        m_class_registered = false;
    }
    m_running_copy = nullptr;
}

LRESULT CALLBACK Win32InstanceChannel::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                        LPARAM lparam) {
    switch (message) {
    case WM_CREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        // Anything that is not a hand-over is acknowledged and dropped.
        if (!data || data->dwData != kHandOverMarker)
            return 1;
        auto* receiver = reinterpret_cast<Receiver*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!receiver || !*receiver)
            return 1;
        // The bytes up to the first zero, never past what the sender said it sent.
        const char* bytes = static_cast<const char*>(data->lpData);
        std::size_t size = bytes ? data->cbData : 0;
        if (const void* zero = size ? std::memchr(bytes, '\0', size) : nullptr)
            size = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
        const std::string payload(bytes ? bytes : "", size);
        // A copy: the receiver may release the channel, which destroys this window.
        Receiver call = *receiver;
        guarded("single-instance hand-over", [&] { call(payload); });
        return 1;
    }
    case WM_DESTROY: {
        auto* receiver = reinterpret_cast<Receiver*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        delete receiver;
        return 0;
    }
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace velmora::shell::win32
