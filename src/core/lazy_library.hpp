#pragma once

// Libraries that only the update task needs (TLS checks, signatures, zip packages) are opened
// the first time it calls them instead of by the dynamic loader at start: the program then
// neither loads nor relocates them before its window is up, and a run that never downloads an
// update never maps the ones only a download needs.
//
// Each user lists its functions once, as an X-macro, and gets a table of pointers typed from
// the library's own header:
//
//   #define VELMORA_ZIP_FUNCTIONS(F) F(zip_open) F(zip_close)
//   struct ZipFunctions { VELMORA_ZIP_FUNCTIONS(VELMORA_LAZY_DECLARE) };
//
// and fills it on first use in a function returning Result<ZipFunctions>:
//
//   Result<ZipFunctions> load_libzip() {
//       VELMORA_LAZY_LOAD(ZipFunctions, "libzip.so.4", VELMORA_ZIP_FUNCTIONS);
//   }
//
// On Windows the libraries are linked statically, so the table takes the addresses directly.

#include "core/result.hpp"

#include <string>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace velmora {

#ifndef _WIN32
// A shared library opened by its file name (its soname) with the symbols kept local, so they
// never stand in for another library's.
class LazyLibrary {
  public:
    static Result<LazyLibrary> open(const char* file_name) {
        void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* reason = dlerror();
            return make_error(std::string("cannot load ") + file_name + ": " +
                              (reason ? reason : "unknown error"));
        }
        return LazyLibrary(handle, file_name);
    }

    // Stores the address of `name` in `slot`, typed as the declaration in the library's header.
    template <class Function> Result<void> bind(Function*& slot, const char* name) const {
        slot = reinterpret_cast<Function*>(dlsym(m_handle, name));
        if (!slot)
            return make_error(std::string(m_file_name) + " has no function " + name);
        return success();
    }

  private:
    // The handle is never closed: the table of pointers lives as long as the process.
    LazyLibrary(void* handle, const char* file_name) : m_handle(handle), m_file_name(file_name) {}

    void* m_handle;
    const char* m_file_name;
};
#endif

} // namespace velmora

#define VELMORA_LAZY_DECLARE(name) decltype(&::name) name = nullptr;

#ifdef _WIN32
#define VELMORA_LAZY_BIND_(name) table.name = &::name;
#define VELMORA_LAZY_LOAD(Table, file_name, LIST)                                                  \
    Table table;                                                                                   \
    LIST(VELMORA_LAZY_BIND_)                                                                       \
    return table
#else
#define VELMORA_LAZY_BIND_(name) VELMORA_TRY(library.bind(table.name, #name));
#define VELMORA_LAZY_LOAD(Table, file_name, LIST)                                                  \
    Table table;                                                                                   \
    VELMORA_TRY(auto library, ::velmora::LazyLibrary::open(file_name));                            \
    LIST(VELMORA_LAZY_BIND_)                                                                       \
    return table
#endif
