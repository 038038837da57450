# The Windows installer (NSIS): velmora-<version>-setup.exe beside velmora.exe, with the x64
# WebView2Loader.dll of Microsoft's WebView2 SDK package (signed by Microsoft) beside the program.
# Without the loader the installed program would show the "runtime missing" dialog on every
# machine.
find_program(VELMORA_MAKENSIS makensis REQUIRED)
set(VELMORA_WEBVIEW2_LOADER ""
    CACHE FILEPATH "WebView2Loader.dll (x64) to put beside velmora.exe (default: the SDK package's)")
if(NOT VELMORA_WEBVIEW2_LOADER)
    set(VELMORA_WEBVIEW2_LOADER ${VELMORA_WEBVIEW2_LOADER_DLL})
endif()
if(NOT EXISTS ${VELMORA_WEBVIEW2_LOADER})
    message(FATAL_ERROR "VELMORA_WEBVIEW2_LOADER: no file ${VELMORA_WEBVIEW2_LOADER}")
endif()

# The build folder is laid out as the installation is: velmora.exe finds the loader beside itself.
set(_built_loader ${CMAKE_BINARY_DIR}/WebView2Loader.dll)
add_custom_command(OUTPUT ${_built_loader}
    COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_WEBVIEW2_LOADER} ${_built_loader}
    DEPENDS ${VELMORA_WEBVIEW2_LOADER} VERBATIM)
add_custom_target(webview2_loader ALL DEPENDS ${_built_loader})

# velmora_nsis_installer(<target> <program target> <output>): builds an installer of the program.
function(velmora_nsis_installer target program output)
    set(_script ${CMAKE_CURRENT_LIST_DIR}/installer.nsi)
    set(_loader -DLOADER=${VELMORA_WEBVIEW2_LOADER})
    add_custom_command(OUTPUT ${output}
        COMMAND ${VELMORA_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION}
                -DPROGRAM=$<TARGET_FILE:${program}> -DOUTFILE=${output}
                -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico ${_loader} ${_script}
        DEPENDS ${program} ${_script} ${PROJECT_SOURCE_DIR}/icons/icon.ico
                ${VELMORA_WEBVIEW2_LOADER} VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

velmora_nsis_installer(windows_installer velmora
                       ${CMAKE_BINARY_DIR}/velmora-${PROJECT_VERSION}-setup.exe)

# The same installer around a stand-in program, installed, relaunched and uninstalled under Wine.
add_executable(installer_probe WIN32 ${CMAKE_CURRENT_LIST_DIR}/installer_probe.cpp)
target_link_options(installer_probe PRIVATE -municode)
set(_test_setup ${CMAKE_CURRENT_BINARY_DIR}/velmora-probe-setup.exe)
velmora_nsis_installer(installer_probe_setup installer_probe ${_test_setup})
add_executable(installer_test ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp)
add_dependencies(installer_test installer_probe_setup)
target_link_libraries(installer_test PRIVATE GTest::gtest velmora_update advapi32 shell32)
target_compile_definitions(installer_test PRIVATE VELMORA_VERSION="${PROJECT_VERSION}")
velmora_windows_path(_setup ${_test_setup})
add_test(NAME windows_installer_test COMMAND installer_test ${_setup})
set_tests_properties(windows_installer_test PROPERTIES LABELS "windows;packaging")
