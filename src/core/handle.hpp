#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace velmora {

// The one owner of whatever a C library hands out and takes back with a single call: GLib
// objects and strings, file descriptors, Win32, WinHTTP and certificate handles, libzip
// archives. Construction adopts the resource it is given; `Release` runs once, when the owner
// goes or is reset, and never for the `Empty` value. Moves hand the resource on; nothing copies
// it. For pointers it reads like std::unique_ptr: get, reset, release, ->, * and comparison with
// nullptr.
//
//     using UniqueArchive = Handle<zip_t*, discard_archive>;
//     using Fd = Handle<int, close_fd, -1>;
template <class T, auto Release, auto Empty = T{}> class Handle {
  public:
    Handle() noexcept = default;
    explicit Handle(T value) noexcept : m_value(value) {}
    // No resource, as `return nullptr;` says it for a pointer.
    Handle(std::nullptr_t) noexcept requires std::is_pointer_v<T> {}
    ~Handle() { reset(); }

    Handle(Handle&& other) noexcept : m_value(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != empty(); }

    // Gives the resource up without releasing it.
    T release() noexcept { return std::exchange(m_value, empty()); }
    void reset(T value = empty()) noexcept {
        const T old = std::exchange(m_value, value);
        if (old != empty())
            Release(old);
    }

    T operator->() const noexcept requires std::is_pointer_v<T> { return m_value; }
    decltype(auto) operator*() const noexcept requires std::is_pointer_v<T> { return *m_value; }

    friend bool operator==(const Handle& a, const Handle& b) noexcept {
        return a.m_value == b.m_value;
    }
    friend bool operator==(const Handle& handle,
                           std::nullptr_t) noexcept requires std::is_pointer_v<T> {
        return !handle;
    }

  private:
    static constexpr T empty() noexcept { return static_cast<T>(Empty); }

    T m_value = empty();
};

} // namespace velmora
