#pragma once

// A fake network list manager: the connection point of INetworkListManagerEvents and nothing
// else, keeping the sink it is given so that a test can deliver connectivity changes through it
// as the system would.

#include "shell/win32/network_watch.hpp"

#include <netlistmgr.h>
#include <ocidl.h>
#include <olectl.h>

#include <atomic>

namespace velmora::testing {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

class FakeNetworkList final
    : public shell::win32::ComObject<FakeNetworkList, IConnectionPointContainer, IConnectionPoint> {
  public:
    // What the test makes the manager answer.
    bool has_points = true; // false: an object that is no IConnectionPointContainer
    HRESULT find_result = S_OK;
    HRESULT advise_result = S_OK;

    // The subscription: the sink while it is advised, and how often it was advised and ended.
    shell::win32::ComRef<IUnknown> sink;
    int advised = 0;
    int unadvised = 0;
    static constexpr DWORD kCookie = 0x5150;

    // A connectivity change, as the system reports it; false when nobody listens.
    bool change(NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_IPV4_INTERNET) {
        auto events = sink.query<INetworkListManagerEvents>(IID_INetworkListManagerEvents);
        if (!events)
            return false;
        events->ConnectivityChanged(connectivity);
        return true;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) ||
            (has_points && IsEqualIID(riid, IID_IConnectionPointContainer)))
            *out = static_cast<IConnectionPointContainer*>(this);
        else if (IsEqualIID(riid, IID_IConnectionPoint))
            *out = static_cast<IConnectionPoint*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (FAILED(find_result))
            return find_result;
        if (!IsEqualIID(riid, IID_INetworkListManagerEvents))
            return CONNECT_E_NOCONNECTION;
        *out = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }

    // IConnectionPoint
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        *iid = IID_INetworkListManagerEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** out) override {
        *out = static_cast<IConnectionPointContainer*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* unknown, DWORD* cookie) override {
        if (!unknown || !cookie)
            return E_POINTER;
        if (FAILED(advise_result))
            return advise_result;
        // As a connection point does: the sink must answer the event interface.
        shell::win32::ComRef<IUnknown> offered(unknown);
        if (!offered.query<INetworkListManagerEvents>(IID_INetworkListManagerEvents))
            return CONNECT_E_CANNOTCONNECT;
        if (sink)
            return CONNECT_E_ADVISELIMIT;
        sink = offered;
        ++advised;
        *cookie = kCookie;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        if (cookie != kCookie || !sink)
            return CONNECT_E_NOCONNECTION;
        sink.reset();
        ++unadvised;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  private:
};

#pragma GCC diagnostic pop

// A source of the network list manager that hands out `manager`, as the system's would.
inline shell::win32::NetworkWatch::Source source_of(IUnknown* manager) {
    return [manager = shell::win32::ComRef<IUnknown>(manager)](IUnknown** out) {
        if (!manager)
            return REGDB_E_CLASSNOTREG;
        *out = manager.get();
        manager->AddRef();
        return S_OK;
    };
}

} // namespace velmora::testing
