#pragma once

#include <glib-object.h>

#include <memory>

namespace velmora::shell::gtk {

// Owning holders for GLib resources. Construction adopts the reference it is given; use
// `retain` where the caller only borrows one.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T> GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFreeDeleter {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const {
        if (bytes)
            g_bytes_unref(bytes);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GErrorDeleter {
    void operator()(GError* error) const {
        if (error)
            g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Lets a GError** out-parameter fill a GErrorPtr.
class GErrorOut {
  public:
    explicit GErrorOut(GErrorPtr& target) : m_target(target) {}
    ~GErrorOut() { m_target.reset(m_error); }
    operator GError**() { return &m_error; }

  private:
    GErrorPtr& m_target;
    GError* m_error = nullptr;
};

} // namespace velmora::shell::gtk
