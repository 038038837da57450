# The Windows installer (NSIS): velmora-<version>-setup.exe beside velmora.exe. Set
# VELMORA_WEBVIEW2_LOADER to the x64 WebView2Loader.dll of Microsoft's WebView2 package to ship
# it; without it the installed program shows the "runtime missing" dialog on every machine.
find_program(VELMORA_MAKENSIS makensis REQUIRED)
set(VELMORA_WEBVIEW2_LOADER "" CACHE FILEPATH "WebView2Loader.dll (x64) to put beside velmora.exe")

# velmora_nsis_installer(<target> <program target> <output>): builds an installer of the program.
function(velmora_nsis_installer target program output)
    set(_script ${CMAKE_CURRENT_LIST_DIR}/installer.nsi)
    set(_loader)
    if(VELMORA_WEBVIEW2_LOADER)
        set(_loader -DLOADER=${VELMORA_WEBVIEW2_LOADER})
    endif()
    add_custom_command(OUTPUT ${output}
        COMMAND ${VELMORA_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION}
                -DPROGRAM=$<TARGET_FILE:${program}> -DOUTFILE=${output}
                -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico ${_loader} ${_script}
        DEPENDS ${program} ${_script} ${PROJECT_SOURCE_DIR}/icons/icon.ico VERBATIM)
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
target_link_libraries(installer_test PRIVATE GTest::gtest advapi32)
target_compile_definitions(installer_test PRIVATE VELMORA_VERSION="${PROJECT_VERSION}")
velmora_windows_path(_setup ${_test_setup})
add_test(NAME windows_installer_test COMMAND installer_test ${_setup})
set_tests_properties(windows_installer_test PROPERTIES LABELS "windows;packaging")
