#pragma once

// Owners for GLib resources, on the one handle template. Construction adopts the reference it is
// given; `retain` adds one where the caller only borrows the object. Only code that already sees
// GLib (the GTK backend, the libsoup client) includes this.

#include "core/handle.hpp"

#include <glib-object.h>

namespace velmora::glib {

template <class T> using GObjectPtr = Handle<T*, g_object_unref>;
using GCharPtr = Handle<gchar*, g_free>;
using GBytesPtr = Handle<GBytes*, g_bytes_unref>;
using GErrorPtr = Handle<GError*, g_error_free>;
using GUriPtr = Handle<GUri*, g_uri_unref>;

template <class T> GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// Lets a GError** out-parameter fill a GErrorPtr.
class GErrorOut {
  public:
    explicit GErrorOut(GErrorPtr& target) : m_target(target) {}
    ~GErrorOut() { m_target.reset(m_error); }
    GErrorOut(const GErrorOut&) = delete;
    GErrorOut& operator=(const GErrorOut&) = delete;
    operator GError**() { return &m_error; }

  private:
    GErrorPtr& m_target;
    GError* m_error = nullptr;
};

} // namespace velmora::glib
