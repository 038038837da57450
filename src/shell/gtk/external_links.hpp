#pragma once

#include <webkit2/webkit2.h>

namespace velmora::shell::gtk {

// Keeps a view on its page when the page follows a link that WebKit cannot show (mailto:, tel:,
// a class tool's own scheme): the learner is asked, in a dialog on the window that names the
// program that will open the link, and on consent the desktop's default handler for the scheme
// gets the address. Addresses that reach local files or run script (file:, javascript: and the
// like) are never handed to another program.
void watch_external_links(WebKitWebView* view);

} // namespace velmora::shell::gtk
