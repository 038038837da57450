#include "shell/guard.hpp"

#include <cstdio>
#include <exception>

namespace velmora::shell {

void report_escaped_exception(const char* where) noexcept {
    // stdio, not iostreams: the report must not throw again while an exception is handled.
    try {
        throw;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmora: %s: %s\n", where, error.what());
    } catch (...) {
        std::fprintf(stderr, "velmora: %s: unknown exception\n", where);
    }
}

} // namespace velmora::shell
