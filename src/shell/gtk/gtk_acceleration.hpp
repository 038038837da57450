#pragma once

#include "shell/acceleration.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace velmora::shell::gtk {

// The GL_RENDERER string of a context on the EGL display WebKit renders with, or nullopt when
// no context can be made there. Needs an open GDK display.
std::optional<std::string> probe_gl_renderer();

// The decision for this run: made and logged on stderr on the first call, the same after.
const AccelerationDecision& acceleration_decision();

// Makes the decision before GTK starts where no GL probe is needed (the user forces it, or the
// machine has no GPU device). Call before gtk_init; elsewhere the first web view decides.
// WebKit's own process-wide switch (WEBKIT_DISABLE_COMPOSITING_MODE) is never set: a view
// without it can still composite while it shows a full-screen video.
void decide_acceleration_before_toolkit();

// Gives a new web view's settings the decision's hardware acceleration policy; where
// acceleration stays on, WebKit's own default is left as it is.
void apply_acceleration_policy(WebKitSettings* settings);

// Where acceleration is off, lets a new web view composite while a page element is full screen,
// so that a full-screen video shows its picture.
void composite_while_fullscreen(WebKitWebView* view);

} // namespace velmora::shell::gtk
