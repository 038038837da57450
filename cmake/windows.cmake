# The Windows build: tests run under Wine, in a prefix inside the build tree.
enable_language(RC)
set(VELMORA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${VELMORA_WINE_PREFIX})

# Paths compiled into test programs are Linux paths; Wine shows the Linux root as drive Z:.
function(velmora_windows_path out path)
    set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Every Win32 call takes UTF-16: the narrow "A" forms would speak the ANSI code page.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)

# velmora_windows_resources(<target>): gives a program the version resource, the application
# manifest and icon group 32512, with the six icon images made from icons/ at build time.
find_program(VELMORA_CONVERT convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_icon_dir ${CMAKE_BINARY_DIR}/icon)
set(_icon_images)
foreach(_size 16 24 32 48 64 256)
    # The hand-drawn 32 px image where there is one; the others from the 256 px drawing.
    set(_source ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png)
    if(_size EQUAL 32)
        set(_source ${PROJECT_SOURCE_DIR}/icons/32x32.png)
    endif()
    set(_image ${_icon_dir}/${_size}.png)
    add_custom_command(OUTPUT ${_image}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${_icon_dir}
        COMMAND ${VELMORA_CONVERT} ${_source} -resize ${_size}x${_size} -strip
                -define png:exclude-chunks=date,time PNG32:${_image}
        DEPENDS ${_source} VERBATIM)
    list(APPEND _icon_images ${_image})
endforeach()
set(VELMORA_ICON ${_icon_dir}/velmora.ico)
add_custom_command(OUTPUT ${VELMORA_ICON}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/make_icon.py ${VELMORA_ICON}
            ${_icon_images}
    DEPENDS ${_icon_images} ${PROJECT_SOURCE_DIR}/cmake/make_icon.py VERBATIM)
add_custom_target(velmora_icon DEPENDS ${VELMORA_ICON})

set(VELMORA_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/velmora.exe.manifest)
set(VELMORA_PRODUCT_NAME velmora)
set(VELMORA_AUTHORS dunel)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/velmora.rc.in
               ${CMAKE_BINARY_DIR}/velmora.rc @ONLY)

function(velmora_windows_resources target)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/velmora.rc)
    add_dependencies(${target} velmora_icon)
    set_source_files_properties(${CMAKE_BINARY_DIR}/velmora.rc PROPERTIES
        OBJECT_DEPENDS "${VELMORA_ICON};${VELMORA_MANIFEST}")
endfunction()

# Microsoft's WebView2 SDK package, as scripts/windows-deps.sh pins and unpacks it: its headers
# build the WebView2 host, its x64 WebView2Loader.dll ships beside velmora.exe. The version is
# read from the script, so the pin lives in one place.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh _webview2_pin
     REGEX "^webview2_version=")
string(REGEX REPLACE "^webview2_version=" "" VELMORA_WEBVIEW2_VERSION "${_webview2_pin}")
set(VELMORA_WEBVIEW2_SDK ${VELMORA_WINDOWS_DEPS}/webview2-${VELMORA_WEBVIEW2_VERSION})
if(NOT EXISTS ${VELMORA_WEBVIEW2_SDK}/.unpacked)
    message(STATUS "Fetching Microsoft.Web.WebView2 ${VELMORA_WEBVIEW2_VERSION}")
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh ${VELMORA_WINDOWS_DEPS}
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0 OR NOT EXISTS ${VELMORA_WEBVIEW2_SDK}/.unpacked)
        message(FATAL_ERROR "Microsoft.Web.WebView2 ${VELMORA_WEBVIEW2_VERSION} is not in "
                            "${VELMORA_WEBVIEW2_SDK}: scripts/windows-deps.sh failed")
    endif()
endif()
set(VELMORA_WEBVIEW2_HEADER ${VELMORA_WEBVIEW2_SDK}/include/WebView2.h)
set(VELMORA_WEBVIEW2_LOADER_DLL ${VELMORA_WEBVIEW2_SDK}/x64/WebView2Loader.dll)
# The browser version the SDK was made for, which the program asks the runtime for at least.
file(STRINGS ${VELMORA_WEBVIEW2_SDK}/include/WebView2EnvironmentOptions.h _webview2_target
     REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
if(NOT _webview2_target MATCHES "L\"([0-9.]+)\"")
    message(FATAL_ERROR "no CORE_WEBVIEW_TARGET_PRODUCT_VERSION in the WebView2 SDK")
endif()
set(VELMORA_WEBVIEW2_TARGET_VERSION ${CMAKE_MATCH_1})
