#include "core/win32_support.hpp"
#include "program.hpp"
#include "shell/win32/make_backend.hpp"

#include <cstdio>
#include <cstdlib>

// wmain: the arguments arrive as UTF-16 and are kept as UTF-8, so a character the ANSI code
// page lacks survives.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(velmora::win32::to_utf8(argv[i]));
    const int status =
        velmora::run_program(velmora::shell::win32::make_backend, std::move(arguments));

    // Background tasks (the update loop) run for the life of the process: end it here rather
    // than wait for them in static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
