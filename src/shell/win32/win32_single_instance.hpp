#pragma once

#include "core/win32_support.hpp"
#include "shell/single_instance.hpp"

#include <functional>
#include <string>

namespace velmora::shell::win32 {

// The Windows form of the single-copy channel, within one logon session: a named mutex marks the
// running copy, and a hidden hand-over window of a well-known class and title takes a later
// copy's payload as WM_COPYDATA. The window lives on the thread that claimed, whose message loop
// must dispatch it; its owner's death frees the mutex, so a crash never blocks the next start.
class Win32InstanceChannel final : public InstanceChannel {
  public:
    // Told when the running copy takes no hand-over in time (it hangs); runs on the calling
    // thread before hand_over returns.
    using Unanswered = std::function<void()>;
    // How long a later copy waits for the running copy to take its hand-over. The running copy's
    // receiver only brings a window forward; a copy that needs longer does not pump messages.
    static constexpr UINT kHandOverTimeoutMs = 5000;

    // The three names are made from the application's identifier. Without `unanswered`, a
    // running copy that does not answer is reported in a message box.
    explicit Win32InstanceChannel(const std::string& identifier, Unanswered unanswered = nullptr,
                                  UINT timeout_ms = kHandOverTimeoutMs);
    ~Win32InstanceChannel() override;
    Win32InstanceChannel(const Win32InstanceChannel&) = delete;
    Win32InstanceChannel& operator=(const Win32InstanceChannel&) = delete;

    Role claim(Receiver receiver) override;
    bool hand_over(const std::string& payload) override;
    void release() override;

    // The one hand-over message's marker in COPYDATASTRUCT::dwData.
    static constexpr ULONG_PTR kHandOverMarker = 1542;
    static std::wstring mutex_name(const std::string& identifier);
    static std::wstring class_name(const std::string& identifier);
    static std::wstring window_title(const std::string& identifier);

  private:
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam);
    void open_hand_over_window(Receiver receiver);

    std::wstring m_mutex_name;
    std::wstring m_class_name;
    std::wstring m_window_title;
    // Held by the running copy only.
    HANDLE m_mutex = nullptr;
    HWND m_window = nullptr;
    bool m_class_registered = false;
    // The running copy's window, found by a later copy.
    HWND m_running_copy = nullptr;
    Unanswered m_unanswered;
    UINT m_timeout_ms;
};

} // namespace velmora::shell::win32
