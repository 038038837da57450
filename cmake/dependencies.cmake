# The third-party libraries, as one set of target names on every system: Debian's packages
# through pkg-config on Linux; on Windows the static mingw builds that scripts/windows-deps.sh
# makes from Debian's source packages (libsoup and GnuTLS have no place there: the system's
# WinHTTP and TLS stand in for them).
find_package(Threads REQUIRED)

if(NOT WIN32)
    find_package(PkgConfig REQUIRED)
    find_package(nlohmann_json 3.10 REQUIRED)
    pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)
    pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
    pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
    pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
    # The update client's HTTPS: the libsoup and GIO that WebKitGTK maps anyway.
    pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0 gio-2.0)
    add_library(velmora::brotli ALIAS PkgConfig::BROTLI)
    add_library(velmora::soup ALIAS PkgConfig::SOUP)

    # velmora::NAME gives a library's headers and, as MACRO, the file name (soname) that the
    # program opens when it first needs the library (src/core/lazy_library.hpp), so the
    # dynamic loader does not map it at start. velmora::NAME_linked links it the usual way,
    # for tests that call it themselves.
    function(_velmora_lazy_library name prefix macro)
        list(GET ${prefix}_LINK_LIBRARIES 0 _file)
        execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_file} OUTPUT_VARIABLE _dump
                        RESULT_VARIABLE _status)
        if(NOT _status EQUAL 0 OR NOT _dump MATCHES "SONAME +([^ \n]+)")
            message(FATAL_ERROR "cannot read the soname of ${_file}")
        endif()
        add_library(velmora::${name} INTERFACE IMPORTED GLOBAL)
        target_include_directories(velmora::${name} SYSTEM INTERFACE ${${prefix}_INCLUDE_DIRS})
        target_compile_options(velmora::${name} INTERFACE ${${prefix}_CFLAGS_OTHER})
        target_compile_definitions(velmora::${name} INTERFACE ${macro}="${CMAKE_MATCH_1}")
        add_library(velmora::${name}_linked ALIAS PkgConfig::${prefix})
    endfunction()
    _velmora_lazy_library(sodium SODIUM VELMORA_LIBSODIUM_SONAME)
    _velmora_lazy_library(zip LIBZIP VELMORA_LIBZIP_SONAME)
    _velmora_lazy_library(gnutls GNUTLS VELMORA_LIBGNUTLS_SONAME)
    find_package(GTest REQUIRED)
    return()
endif()

set(_prefix ${VELMORA_WINDOWS_DEPS}/prefix)
set(_packages libsodium brotli libzip googletest)
set(_missing FALSE)
foreach(_package ${_packages})
    if(NOT EXISTS ${_prefix}/.built-${_package})
        set(_missing TRUE)
    endif()
endforeach()
if(_missing)
    message(STATUS "Building the Windows third-party libraries into ${VELMORA_WINDOWS_DEPS}")
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh ${VELMORA_WINDOWS_DEPS}
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
        message(FATAL_ERROR "scripts/windows-deps.sh failed (status ${_status})")
    endif()
endif()

# Found by full path inside the prefix, so nothing of the Linux system can stand in.
function(_velmora_static_library name)
    set(_libs)
    foreach(_file ${ARGN})
        find_library(_lib_${_file} NAMES ${_file} PATHS ${_prefix}/lib /usr/x86_64-w64-mingw32/lib
                     NO_DEFAULT_PATH REQUIRED)
        list(APPEND _libs ${_lib_${_file}})
    endforeach()
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(${name} INTERFACE ${_libs})
    target_include_directories(${name} SYSTEM INTERFACE ${_prefix}/include)
endfunction()

_velmora_static_library(velmora::brotli libbrotlidec.a libbrotlicommon.a)
_velmora_static_library(velmora::sodium libsodium.a)
target_compile_definitions(velmora::sodium INTERFACE SODIUM_STATIC)
_velmora_static_library(velmora::zip libzip.a libz.a)
target_link_libraries(velmora::zip INTERFACE advapi32 bcrypt)
target_compile_definitions(velmora::zip INTERFACE ZIP_STATIC)
# Linked statically here, so the program takes their functions' addresses directly.
add_library(velmora::sodium_linked ALIAS velmora::sodium)
add_library(velmora::zip_linked ALIAS velmora::zip)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_prefix}/include)

set(GTest_DIR ${_prefix}/lib/cmake/GTest)
find_package(GTest REQUIRED CONFIG)
