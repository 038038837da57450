#pragma once

// Small COM helpers for the WebView2 host. mingw-w64 has no wrl, so the reference holder and the
// event-handler objects that Microsoft's samples take from wrl are written here.

#include "core/win32_support.hpp"
#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::shell::win32 {

// Holds one reference to a COM object and releases it when it goes.
template <class T> class ComRef {
  public:
    ComRef() = default;
    ComRef(std::nullptr_t) {}
    // Adds a reference.
    explicit ComRef(T* raw) : m_raw(raw) {
        if (m_raw)
            m_raw->AddRef();
    }
    ComRef(const ComRef& other) : ComRef(other.m_raw) {}
    ComRef(ComRef&& other) noexcept : m_raw(std::exchange(other.m_raw, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(m_raw, other.m_raw);
        return *this;
    }
    ~ComRef() { reset(); }

    // Takes over a reference the caller already owns (an object fresh from its constructor).
    static ComRef adopt(T* raw) {
        ComRef ref;
        ref.m_raw = raw;
        return ref;
    }

    void reset() {
        if (auto* raw = std::exchange(m_raw, nullptr))
            raw->Release();
    }
    T* get() const { return m_raw; }
    T* operator->() const { return m_raw; }
    explicit operator bool() const { return m_raw != nullptr; }
    // For out parameters: the object written there is adopted.
    T** put() {
        reset();
        return &m_raw;
    }

    // The same object seen through another of its interfaces; empty when it has none.
    template <class U> ComRef<U> query(const IID& iid) const {
        ComRef<U> other;
        if (m_raw)
            m_raw->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
        return other;
    }

  private:
    T* m_raw = nullptr;
};

// Frees a string the engine allocated for us with CoTaskMemAlloc.
class CoString {
  public:
    CoString() = default;
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    ~CoString() { CoTaskMemFree(m_raw); }
    LPWSTR* put() {
        CoTaskMemFree(m_raw);
        m_raw = nullptr;
        return &m_raw;
    }
    const wchar_t* get() const { return m_raw ? m_raw : L""; }

  private:
    LPWSTR m_raw = nullptr;
};

// A copy for the engine to free: what a property getter of our own hands out.
inline HRESULT co_string(std::wstring_view text, LPWSTR* out) {
    if (!out)
        return E_POINTER;
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!copy)
        return E_OUTOFMEMORY;
    text.copy(copy, text.size());
    copy[text.size()] = L'\0';
    *out = copy;
    return S_OK;
}

// UTF-8 to UTF-16 and back; bytes that are not UTF-8 become U+FFFD rather than an error, since
// every text crossing here is either ours or is checked again on the other side.
using velmora::win32::to_utf8;
using velmora::win32::to_wide;

// The display text of a failed call.
std::string hresult_text(HRESULT hr);

// COM interfaces have no virtual destructor: an object ends itself in Release, through its own
// most-derived type, so GCC's warning about deleting through a base does not apply to them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The reference count of a COM object of ours, for every interface it implements: AddRef and
// Release as COM prescribes them, from any thread, and the object deleted through its own type
// with its last reference. `Derived` adds QueryInterface and the interfaces' own methods.
template <class Derived, class... Interfaces> class ComObject : public Interfaces... {
  public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }

  private:
    std::atomic<ULONG> m_refs = 1;
};

namespace detail {
template <class Interface, class Method> class Handler;

// One handler object for an event or completion interface, whose single method Invoke forwards
// to `Function`. The argument list is taken from the interface's own Invoke, so one template
// serves every handler interface of the SDK.
template <class Interface, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public ComObject<Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)>,
                       Interface> {
  public:
    using Function = std::function<HRESULT(Args...)>;
    Handler(const IID& iid, Function function) : m_iid(iid), m_function(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        // An exception must not unwind into the engine's frames.
        try {
            return m_function(args...);
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

  private:
    IID m_iid;
    Function m_function;
};
} // namespace detail

#pragma GCC diagnostic pop

// A new handler object holding `function`; the caller owns the one reference.
template <class Interface, class F> ComRef<Interface> make_handler(const IID& iid, F&& function) {
    using Object = detail::Handler<Interface, decltype(&Interface::Invoke)>;
    return ComRef<Interface>::adopt(
        new Object(iid, typename Object::Function(std::forward<F>(function))));
}

} // namespace velmora::shell::win32

// The handler interface's IID goes with its name.
#define VELMORA_HANDLER(Interface, ...)                                                            \
    ::velmora::shell::win32::make_handler<Interface>(IID_##Interface, __VA_ARGS__)
