# The WebView2 host under Wine, against a fake engine, and the real start on a machine without
# WebView2. Each executable is one test: Wine starts once per executable.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The fake engine's interfaces, stubbed from the SDK header itself.
set(_stubs ${CMAKE_CURRENT_BINARY_DIR}/webview2_stubs.hpp)
set(_header ${PROJECT_SOURCE_DIR}/third_party/webview2/WebView2.h)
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

# The test runs velmora.exe where no loader exists and answers its dialog.
add_executable(webview2_missing_test ${CMAKE_CURRENT_LIST_DIR}/webview2_missing_test.cpp)
target_link_libraries(webview2_missing_test PRIVATE GTest::gtest)
add_dependencies(webview2_missing_test velmora)
velmora_windows_path(_target $<TARGET_FILE:velmora>)
add_test(NAME windows_webview2_missing_test COMMAND webview2_missing_test ${_target})
set_tests_properties(windows_webview2_missing_test PROPERTIES LABELS "windows")

# The page side of the same calls, run in node (a program of the build machine, not under Wine).
find_program(VELMORA_NODE NAMES node nodejs REQUIRED)
add_test(NAME windows_webview2_shell_test
         COMMAND ${VELMORA_NODE} ${CMAKE_CURRENT_LIST_DIR}/webview2_shell_test.js
                 ${VELMORA_WEBVIEW2_SHELL_SCRIPT})
set_tests_properties(windows_webview2_shell_test PROPERTIES LABELS "unit;windows")
