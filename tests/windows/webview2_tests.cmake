# The WebView2 host under Wine, against a fake engine, and the real start on a machine without
# WebView2. Each executable is one test: Wine starts once per executable.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The fake engine's interfaces, stubbed from the SDK header itself.
set(_stubs ${CMAKE_CURRENT_BINARY_DIR}/webview2_stubs.hpp)
set(_header ${VELMORA_WEBVIEW2_HEADER})
add_custom_command(OUTPUT ${_stubs}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/webview2_stubs.py ${_header} ${_stubs}
            ICoreWebView2Environment10 ICoreWebView2ControllerOptions ICoreWebView2Controller4
            ICoreWebView2_22 ICoreWebView2Settings9 ICoreWebView2Frame7
            ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2WebMessageReceivedEventArgs
            ICoreWebView2FrameCreatedEventArgs ICoreWebView2WebResourceRequestedEventArgs
            ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/webview2_stubs.py ${_header} VERBATIM)

add_executable(webview2_host_test ${CMAKE_CURRENT_LIST_DIR}/webview2_host_test.cpp ${_stubs})
target_include_directories(webview2_host_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}
                           ${CMAKE_CURRENT_LIST_DIR}/../unit/support)
target_link_libraries(webview2_host_test PRIVATE velmora_webview2 GTest::gtest_main)
add_test(NAME windows_webview2_host_test COMMAND webview2_host_test)
set_tests_properties(windows_webview2_host_test PROPERTIES LABELS "unit;windows")

# The test runs velmora.exe on a machine without the WebView2 Runtime and answers its dialog: once
# with Microsoft's loader beside the program, as built and installed (Wine has no runtime for it
# to find), and once in a folder without any loader.
add_executable(webview2_missing_test ${CMAKE_CURRENT_LIST_DIR}/webview2_missing_test.cpp)
target_link_libraries(webview2_missing_test PRIVATE GTest::gtest)
add_dependencies(webview2_missing_test velmora webview2_loader)
set(_lone_dir ${CMAKE_BINARY_DIR}/without-loader)
add_custom_command(OUTPUT ${_lone_dir}/velmora.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_lone_dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velmora> ${_lone_dir}/velmora.exe
    DEPENDS velmora VERBATIM)
add_custom_target(velmora_without_loader ALL DEPENDS ${_lone_dir}/velmora.exe)
add_dependencies(webview2_missing_test velmora_without_loader)
velmora_windows_path(_target $<TARGET_FILE:velmora>)
add_test(NAME windows_webview2_missing_test COMMAND webview2_missing_test ${_target})
velmora_windows_path(_lone ${_lone_dir}/velmora.exe)
add_test(NAME windows_webview2_missing_without_loader_test COMMAND webview2_missing_test ${_lone})
set_tests_properties(windows_webview2_missing_test windows_webview2_missing_without_loader_test
                     PROPERTIES LABELS "windows")

# The page side of the same calls, run in node (a program of the build machine, not under Wine).
find_program(VELMORA_NODE NAMES node nodejs REQUIRED)
add_test(NAME windows_webview2_shell_test
         COMMAND ${VELMORA_NODE} ${CMAKE_CURRENT_LIST_DIR}/webview2_shell_test.js
                 ${PROJECT_SOURCE_DIR}/src/shell/win32/webview2_shell.js)
set_tests_properties(windows_webview2_shell_test PROPERTIES LABELS "unit;windows")
