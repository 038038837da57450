#include "core/win32_support.hpp"
#include "program.hpp"
#include "shell/win32/make_backend.hpp"
#include "shell/win32/win32_backend.hpp"

#include <cstdio>
#include <cstdlib>

// wmain: the arguments arrive as UTF-16 and are kept as UTF-8, so a character the ANSI code
// page lacks survives.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(velmora::win32::to_utf8(argv[i]));
    int status = 1;
    {
        // The UI thread is a single-threaded COM apartment before any window or web view exists,
        // and stays one until every window and the engine are gone (run_program returns after
        // the backend is destroyed).
        velmora::shell::win32::ComApartment apartment;
        if (!apartment.entered()) {
            std::fprintf(stderr, "Failed to setup app: COM did not start (HRESULT 0x%08lx)\n",
                         static_cast<unsigned long>(apartment.result()));
        } else {
            status =
                velmora::run_program(velmora::shell::win32::make_backend, std::move(arguments));
        }
    }

    // Background tasks (the update loop) run for the life of the process: end it here rather
    // than wait for them in static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
