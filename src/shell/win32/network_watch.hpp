#pragma once

// Tells the program when the machine's network connectivity changes, from the events of the
// system's network list manager (INetworkListManagerEvents::ConnectivityChanged), so that a window
// waiting on its offline page tries the site again at once instead of at its next retry.

#include "core/result.hpp"
#include "shell/win32/webview2_com.hpp"

#include <functional>
#include <memory>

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
    // `changed` runs there. Fails when the system has no network list manager or it refuses the
    // subscription; the program then goes on without one.
    static Result<std::unique_ptr<NetworkWatch>> start(const Source& source,
                                                       std::function<void()> changed);
    // Ends the subscription; an event the manager still delivers afterwards reaches nothing.
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

  private:
    class Sink;
    NetworkWatch() = default;

    ComRef<IUnknown> m_manager;
    ComRef<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
    ComRef<Sink> m_sink;
};

} // namespace velmora::shell::win32
