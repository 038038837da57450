# The Windows build: tests run under Wine, in a prefix inside the build tree.
set(VELMORA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${VELMORA_WINE_PREFIX})

# Paths compiled into test programs are Linux paths; Wine shows the Linux root as drive Z:.
function(velmora_windows_path out path)
    set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Every Win32 call takes UTF-16: the narrow "A" forms would speak the ANSI code page.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00
                        WINVER=0x0A00)
