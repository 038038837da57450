#pragma once

#include "shell/backend.hpp"
#include "shell/core_port.hpp"
#include "shell/win32/web_view.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::shell::win32 {

class Win32Window;

// Asks for the scaling of each monitor the windows are on, unless the program's manifest already
// chose: per-monitor v2 where the system has it, else per-monitor v1.
void make_process_dpi_aware();

// The calling thread's single-threaded COM apartment, held for the object's life. WebView2 is a
// COM control: its environment, controllers and web views must be created and called on a thread
// of a single-threaded apartment that runs a message loop, and that is the program's UI thread.
// A thread that is already in an apartment of the other kind cannot change it: `entered()` then
// says false and `result()` gives the reason (RPC_E_CHANGED_MODE).
class ComApartment {
  public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    bool entered() const { return SUCCEEDED(m_result); }
    HRESULT result() const { return m_result; }

  private:
    HRESULT m_result;
};

// The Win32 event loop: one thread's message queue, with a hidden message-only window that takes
// jobs posted from other threads and the timers.
class Win32Backend final : public Backend {
  public:
    // `views` builds every window's web view; `channel` is the platform's single-copy mechanism
    // (none: every copy runs alone).
    static Result<std::unique_ptr<Win32Backend>> create(std::unique_ptr<WebViewFactory> views,
                                                        std::unique_ptr<InstanceChannel> channel);
    ~Win32Backend() override;
    Win32Backend(const Win32Backend&) = delete;
    Win32Backend& operator=(const Win32Backend&) = delete;

    void attach(CorePort& core) override { m_core = &core; }
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    bool on_main_thread() const override;
    void cancel_timer(TimerId id) override;
    int run(std::function<void()> on_ready) override;
    void quit(int status) override;
    InstanceChannel& instance_channel() override { return *m_channel; }

  protected:
    void queue_on_main(std::function<void()> job) override;
    TimerId schedule_timer(std::chrono::milliseconds delay, std::function<void()> job) override;

  private:
    Win32Backend(std::unique_ptr<WebViewFactory> views, std::unique_ptr<InstanceChannel> channel);
    static LRESULT CALLBACK dispatch_procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam);
    void run_queued_jobs();
    void run_timer(UINT_PTR id);

    std::unique_ptr<WebViewFactory> m_views;
    std::unique_ptr<InstanceChannel> m_channel;
    // Every window built, for the end of the loop: those still open then are closed.
    std::vector<std::weak_ptr<Win32Window>> m_windows;
    CorePort* m_core = nullptr;
    DWORD m_thread = 0;
    HWND m_dispatch = nullptr;

    std::mutex m_jobs_mutex;
    std::deque<std::function<void()>> m_jobs;
    // A wake-up message is in the queue: later jobs ride on it instead of posting their own, so
    // a burst of jobs cannot fill the thread's message queue.
    bool m_wake_pending = false;

    std::map<TimerId, std::function<void()>> m_timers;
    TimerId m_next_timer = 1;

    int m_status = 0;
    bool m_quit_requested = false;
};

} // namespace velmora::shell::win32
