#pragma once

#include <webkit2/webkit2.h>

namespace velmora::shell::gtk {

// Runs the web processes of `context` in WebKit's bubblewrap sandbox: their own mount, pid and
// network namespaces (and user namespace, unless the program runs as root, where bubblewrap needs
// none and WebKit asks for none), with a seccomp filter, seeing only what WebKit binds in for them.
// WebKit spawns bubblewrap for every web process and, if that fails, has no web process at all, so
// bubblewrap is first tried once here; where it cannot make a sandbox (missing, or a container
// without user namespaces) the program runs its web processes without one and says so in one
// line on the standard error stream. Call before the first view of the context exists.
void sandbox_web_processes(WebKitWebContext* context);

} // namespace velmora::shell::gtk
