#pragma once

// Tells the program when the machine's network connectivity changes, from the events of the
// system's network list manager (INetworkListManagerEvents::ConnectivityChanged), so that a window
// waiting on its offline page tries the site again at once instead of at its next retry.

#include "shell/win32/webview2_com.hpp"

#include <functional>
#include <string>

struct IConnectionPoint;

namespace velmora::shell::win32 {

class NetworkWatch {
  public:
    // Where the watch gets the network list manager from: any object that answers
    // IConnectionPointContainer with a connection point for INetworkListManagerEvents. The
    // program's is the system's (CLSID_NetworkListManager); tests hand in their own.
    using Source = std::function<HRESULT(IUnknown** manager)>;
    static Source system_source();

    // Subscribes on the calling thread, which must be in a single-threaded apartment and run a
    // message loop: COM then delivers every event on this thread, through its messages, and
    // `changed` runs there. A system without the network list manager, or one that refuses the
    // subscription, leaves the watch idle: `watching()` is false and `failure()` says why.
    NetworkWatch(const Source& source, std::function<void()> changed);
    // Ends the subscription; an event the manager still delivers afterwards reaches nothing.
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    bool watching() const { return static_cast<bool>(m_point); }
    const std::string& failure() const { return m_failure; }

  private:
    class Sink;

    ComRef<IUnknown> m_manager;
    ComRef<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
    ComRef<Sink> m_sink;
    std::string m_failure;
};

} // namespace velmora::shell::win32
