#pragma once

#include <utility>

namespace velmora::shell {

// Writes one line naming `where` and the exception being handled; call it inside a catch block.
void report_escaped_exception(const char* where) noexcept;

// Runs `body` at a boundary that no exception may cross (a GLib callback, a worker thread): an
// exception that reaches it is reported in one line and stops there, and the program runs on.
template <class Body> void guarded(const char* where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        report_escaped_exception(where);
    }
}

} // namespace velmora::shell
