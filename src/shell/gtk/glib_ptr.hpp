#pragma once

// The GTK backend's names for the GLib owners (core/glib_handle.hpp): construction adopts the
// reference it is given; use `retain` where the caller only borrows one.

#include "core/glib_handle.hpp"

namespace velmora::shell::gtk {

using glib::GBytesPtr;
using glib::GCharPtr;
using glib::GErrorOut;
using glib::GErrorPtr;
using glib::GObjectPtr;
using glib::retain;

} // namespace velmora::shell::gtk
