// The network watch against Wine's own network list manager (netprofm) and against managers that
// are missing or refuse: what it subscribes, what reaches its callback, and what is left when it
// ends.

#include "shell/win32/network_watch.hpp"

#include "network_fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace velmora::testing {
namespace {

using shell::win32::ComRef;
using shell::win32::NetworkWatch;

// The test's thread is the program's UI thread: a single-threaded apartment.
class NetworkWatchTest : public ::testing::Test {
  protected:
    // S_FALSE, for a thread already initialised in this mode, also counts as success and must be
    // balanced by CoUninitialize just like S_OK.
    void SetUp() override {
        m_apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ASSERT_TRUE(SUCCEEDED(m_apartment)) << shell::win32::hresult_text(m_apartment);
    }
    // Runs even when the assertion in SetUp failed, so the result is checked again. The test
    // body's COM references are local and already released by now, before the apartment closes.
    void TearDown() override {
        if (SUCCEEDED(m_apartment))
            CoUninitialize();
    }

  private:
    // Starts as a failure so that TearDown leaves COM alone unless initialisation really
    // succeeded.
    HRESULT m_apartment = E_FAIL;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Stands between the watch and Wine's real manager: every call goes through to the manager's own
// connection point for the events, and what the watch asked and the manager answered is kept.
// (Wine's connection point cannot list its connections, so this is how a test sees them.)
class Relay final
    : public shell::win32::ComObject<Relay, IConnectionPointContainer, IConnectionPoint> {
  public:
    explicit Relay(ComRef<IConnectionPoint> point) : m_point(std::move(point)) {}

    // Unadvise clears neither the sink nor the cookie, so a test can still use both after the
    // watch has ended.
    ComRef<IUnknown> sink;
    DWORD cookie = 0;
    // Both results start as E_FAIL, so a call that never happened cannot pass for S_OK.
    HRESULT advised = E_FAIL;
    HRESULT unadvised = E_FAIL;
    int unadvise_calls = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        // Both bases derive from IUnknown, so one of them has to be chosen. Answering IUnknown
        // through the container each time keeps the object's COM identity a single pointer.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPointContainer))
            *out = static_cast<IConnectionPointContainer*>(this);
        else if (IsEqualIID(riid, IID_IConnectionPoint))
            *out = static_cast<IConnectionPoint*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
        return E_NOTIMPL;
    }
    // Hands out the relay itself rather than m_point; otherwise the watch would subscribe directly
    // and Advise and Unadvise would go unseen.
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(riid, IID_INetworkListManagerEvents))
            return CONNECT_E_NOCONNECTION;
        *out = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        return m_point->GetConnectionInterface(iid);
    }
    HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** out) override {
        *out = static_cast<IConnectionPointContainer*>(this);
        AddRef();
        return S_OK;
    }
    // The manager decides first. Only an accepted subscription is recorded, and the relay then
    // holds its own reference to the sink.
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* unknown, DWORD* out) override {
        advised = m_point->Advise(unknown, out);
        if (SUCCEEDED(advised)) {
            sink = ComRef<IUnknown>(unknown);
            cookie = *out;
        }
        return advised;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD which) override {
        ++unadvise_calls;
        // A cookie other than the recorded one is refused here without reaching the manager, but
        // the call is still counted.
        unadvised = which == cookie ? m_point->Unadvise(which) : CONNECT_E_NOCONNECTION;
        return unadvised;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
        return m_point->EnumConnections(out);
    }

  private:
    ComRef<IConnectionPoint> m_point;
};

#pragma GCC diagnostic pop

// Starting must not itself count as a change, so the callback count stays at 0.
TEST_F(NetworkWatchTest, subscribes_to_the_systems_manager) {
    int changes = 0;
    auto watch = NetworkWatch::start(NetworkWatch::system_source(), [&] { ++changes; });
    EXPECT_TRUE(watch.ok()) << watch.error().message;
    EXPECT_EQ(changes, 0);
}

TEST_F(NetworkWatchTest, a_change_the_manager_reports_reaches_the_callback_until_the_watch_ends) {
    ComRef<IUnknown> manager;
    ASSERT_TRUE(SUCCEEDED(NetworkWatch::system_source()(manager.put())) && manager);
    auto container = manager.query<IConnectionPointContainer>(IID_IConnectionPointContainer);
    ASSERT_TRUE(container);
    ComRef<IConnectionPoint> point;
    // This reference to the real connection point is kept beside the relay, so the test can later
    // ask the manager directly whether the subscription is gone.
    ASSERT_TRUE(
        SUCCEEDED(container->FindConnectionPoint(IID_INetworkListManagerEvents, point.put())) &&
        point);
    auto relay = ComRef<Relay>::adopt(new Relay(point));

    int changes = 0;
    // Declared outside the block so that the sink outlives the watch and can be called once more
    // after it.
    ComRef<INetworkListManagerEvents> late;
    {
        // The cast picks one of the relay's two IUnknown bases, as the conversion would otherwise
        // be ambiguous. To the watch, the relay is the manager.
        auto watch = NetworkWatch::start(
            source_of(static_cast<IConnectionPointContainer*>(relay.get())), [&] { ++changes; });
        ASSERT_TRUE(watch.ok()) << watch.error().message;
        ASSERT_EQ(relay->advised, S_OK) << "the manager took the subscription";
        auto events = relay->sink.query<INetworkListManagerEvents>(IID_INetworkListManagerEvents);
        ASSERT_TRUE(events) << "the sink answers the event interface";
        EXPECT_EQ(relay->unadvise_calls, 0);
        // The test calls the sink in the system's place. No message loop runs before the count is
        // checked, so the callback has to happen within these calls.
        ASSERT_EQ(events->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET), S_OK);
        ASSERT_EQ(events->ConnectivityChanged(NLM_CONNECTIVITY_DISCONNECTED), S_OK);
        EXPECT_EQ(changes, 2) << "every change counts, a lost connection too";
        late = events;
    }
    // Leaving the block destroyed the watch, which must unsubscribe exactly once.
    EXPECT_EQ(relay->unadvise_calls, 1);
    EXPECT_EQ(relay->unadvised, S_OK) << "the manager ended the subscription it had";
    // Ending it again is refused (Wine answers OLE_E_NOCONNECTION, Windows documents
    // CONNECT_E_NOCONNECTION): the manager holds no subscription of the watch any more.
    EXPECT_TRUE(FAILED(point->Unadvise(relay->cookie)));
    // An event the manager had under way when the watch ended reaches nothing.
    EXPECT_EQ(late->ConnectivityChanged(NLM_CONNECTIVITY_IPV4_INTERNET), S_OK);
    // Still the two changes from inside the block: the late call succeeds but is not counted.
    EXPECT_EQ(changes, 2);
}

TEST_F(NetworkWatchTest, goes_without_a_manager_that_is_missing_or_refuses) {
    enum class Fault { Missing, NoEvents, NoPoint, Refused };
    struct Case {
        const char* what;
        Fault fault;
        // A fragment to find in the error message. An object without connection points and one
        // without the event point share the same wording.
        const char* failure;
    };
    const Case cases[] = {
        {"no manager on the system", Fault::Missing, "no network list manager"},
        {"an object without connection points", Fault::NoEvents, "has no connectivity events"},
        {"no connection point for the events", Fault::NoPoint, "has no connectivity events"},
        {"the subscription refused", Fault::Refused, "refused to report changes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake for each case, so no fault or subscription count carries over to the next.
        auto fake = ComRef<FakeNetworkList>::adopt(new FakeNetworkList);
        ComRef<IUnknown> manager(static_cast<IConnectionPointContainer*>(fake.get()));
        // With a null manager the source answers REGDB_E_CLASSNOTREG. The fake itself stays alive
        // for the checks at the end.
        if (c.fault == Fault::Missing)
            manager.reset();
        // Makes QueryInterface refuse the container interface, so the failure comes before any
        // connection point is asked for.
        if (c.fault == Fault::NoEvents)
            fake->has_points = false;
        if (c.fault == Fault::NoPoint)
            fake->find_result = CONNECT_E_NOCONNECTION;
        // Here the lookup succeeds and only Advise fails, before the fake would store the sink.
        if (c.fault == Fault::Refused)
            fake->advise_result = CONNECT_E_ADVISELIMIT;
        int changes = 0;
        auto watch = NetworkWatch::start(source_of(manager.get()), [&] { ++changes; });
        // Has to stop the test on an unexpected success, because the error is read right after it.
        ASSERT_FALSE(watch.ok());
        EXPECT_NE(watch.error().message.find(c.failure), std::string::npos)
            << watch.error().message;
        EXPECT_FALSE(fake->sink) << "nothing stays subscribed";
        EXPECT_FALSE(fake->change());
        EXPECT_EQ(changes, 0);
    }
}

} // namespace
} // namespace velmora::testing
