#pragma once

#include "shell/core_port.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace velmora::shell::gtk {

// The program's side of the web process's direct channel (web_extension.cpp): answers one call
// that the top frame of the window `label` made. Returns false for a message of another kind.
bool answer_native_call(CorePort* core, const std::string& label, WebKitUserMessage* message);

// Answers one call relayed by the program's own script world from the window `label`: the
// relay names the calling frame's origin beside the command name and the argument text.
bool answer_relayed_call(CorePort* core, const std::string& label, JSCValue* message,
                         WebKitScriptMessageReply* reply);

// Points the context's web processes at the program's web-process module, when it is installed
// beside the program; without it the pages' calls take the relay through the private world.
void load_web_extension(WebKitWebContext* context);

// A string property of a script object, NULs included (none when it is missing or no string).
std::string js_text_property(JSCValue* object, const char* name);

} // namespace velmora::shell::gtk
