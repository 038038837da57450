#pragma once

namespace velmora::shell::gtk {

// Ends the web processes this program started that are still there once its windows are gone.
// WebKit lets a web process go by closing its channel, which a stopped or spinning process never
// reads, so such a process would outlive the program. Only the program's own descendants named as
// WebKit names its web processes are touched; a program a link was handed to is left alone.
void end_leftover_web_processes();

} // namespace velmora::shell::gtk
