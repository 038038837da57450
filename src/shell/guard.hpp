#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace velmora::shell {

// Writes one line naming `where` and the exception being handled; call it inside a catch block.
// Header-only, so that every layer with a GLib callback can use it without linking the shell.
inline void report_escaped_exception(const char* where) noexcept {
    // stdio, not iostreams: the report must not throw again while an exception is handled.
    try {
        throw;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora: %s: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "velmora: %s: unknown exception\n", where);
    }
}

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
