#include "shell/win32/network_watch.hpp"

#include <netlistmgr.h>
#include <ocidl.h>

#include <atomic>
#include <memory>
#include <utility>

namespace velmora::shell::win32 {

// COM interfaces have no virtual destructor; the object ends itself in Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The object the network list manager calls. The manager may still hold it, and even deliver an
// event through it, after the subscription has ended, so it reaches the watch's callback only
// until the watch lets go of it.
class NetworkWatch::Sink final : public ComObject<NetworkWatch::Sink, INetworkListManagerEvents> {
  public:
    explicit Sink(std::function<void()> changed)
        : m_changed(std::make_shared<std::function<void()>>(std::move(changed))) {}

    void detach() { m_changed.reset(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_INetworkListManagerEvents)) {
            *out = static_cast<INetworkListManagerEvents*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE ConnectivityChanged(NLM_CONNECTIVITY) override {
        // Every change counts, a lost connection too, as on Linux: what to do about it is the
        // recovery's decision. The callback may end the watch (a window closing, the program
        // ending): this object and the callback stay until it has returned.
        const ComRef<Sink> self(this);
        const auto changed = m_changed;
        if (!changed || !*changed)
            return S_OK;
        // An exception must not unwind into the caller's frames.
        try {
            (*changed)();
        } catch (...) {
            return E_UNEXPECTED;
        }
        return S_OK;
    }

  private:
    std::shared_ptr<std::function<void()>> m_changed;
};

#pragma GCC diagnostic pop

NetworkWatch::Source NetworkWatch::system_source() {
    return [](IUnknown** manager) {
        return CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(manager));
    };
}

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::start(const Source& source,
                                                          std::function<void()> changed) {
    ComRef<IUnknown> manager;
    if (HRESULT hr = source ? source(manager.put()) : REGDB_E_CLASSNOTREG; FAILED(hr) || !manager)
        return make_error("no network list manager (" + hresult_text(FAILED(hr) ? hr : E_POINTER) +
                          ")");
    auto container = manager.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ComRef<IConnectionPoint> point;
    if (HRESULT hr =
            container ? container->FindConnectionPoint(IID_INetworkListManagerEvents, point.put())
                      : E_NOINTERFACE;
        FAILED(hr) || !point)
        return make_error("the network list manager has no connectivity events (" +
                          hresult_text(FAILED(hr) ? hr : E_POINTER) + ")");
    auto sink = ComRef<Sink>::adopt(new Sink(std::move(changed)));
    DWORD cookie = 0;
    if (HRESULT hr = point->Advise(sink.get(), &cookie); FAILED(hr)) {
        sink->detach();
        return make_error("the network list manager refused to report changes (" +
                          hresult_text(hr) + ")");
    }
    std::unique_ptr<NetworkWatch> watch(new NetworkWatch);
    // The manager itself is kept too: a connection point need not keep its container alive.
    watch->m_manager = std::move(manager);
    watch->m_point = std::move(point);
    watch->m_cookie = cookie;
    watch->m_sink = std::move(sink);
    return watch;
}

NetworkWatch::~NetworkWatch() {
    m_sink->detach();
    m_point->Unadvise(m_cookie);
}

} // namespace velmora::shell::win32
