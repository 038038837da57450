#pragma once

#include "shell/gtk/glib_ptr.hpp"

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace velmora::shell::gtk {

// Trusts `certificate` for each of `hosts` in `context`, besides the system's store. WebKit hands
// such an exception to the network process running at the time only, and the 4.1 API says
// nothing when that process dies and another one starts; so the exception is given again
// whenever a load in a view of this context fails on exactly that certificate for one of those
// hosts (see `keep_certificate_trusted`).
void trust_certificate(WebKitWebContext* context, GObjectPtr<GTlsCertificate> certificate,
                       std::vector<std::string> hosts);

// Watches `view` for loads refused on the trusted certificate: the exception is given to the
// network process again, and a page load that failed on it is tried once more. A second failure
// is left to the view's other handlers. Does nothing when the view's context trusts no
// certificate. Call before other handlers of "load-failed-with-tls-errors" are connected.
void keep_certificate_trusted(WebKitWebView* view);

} // namespace velmora::shell::gtk
