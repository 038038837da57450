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
            ICoreWebView2NavigationCompletedEventArgs
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/webview2_stubs.py ${_header} VERBATIM)

add_executable(webview2_host_test ${CMAKE_CURRENT_LIST_DIR}/webview2_host_test.cpp ${_stubs})
target_include_directories(webview2_host_test PRIVATE ${CMAKE_CURRENT_BINARY_DIR}
                           ${CMAKE_CURRENT_LIST_DIR}/../unit/support)
target_link_libraries(webview2_host_test PRIVATE velmora_webview2 GTest::gtest_main)
add_test(NAME windows_webview2_host_test COMMAND webview2_host_test)
set_tests_properties(windows_webview2_host_test PROPERTIES LABELS "unit;windows")

# The network watch, against Wine's own network list manager and against fakes.
add_executable(network_watch_test ${CMAKE_CURRENT_LIST_DIR}/network_watch_test.cpp)
target_include_directories(network_watch_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../unit/support)
target_link_libraries(network_watch_test PRIVATE velmora_webview2 GTest::gtest_main)
add_test(NAME windows_network_watch_test COMMAND network_watch_test)
set_tests_properties(windows_network_watch_test PROPERTIES LABELS "unit;windows")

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
                 ${VELMORA_WEBVIEW2_SHELL_SCRIPT})
set_tests_properties(windows_webview2_shell_test PROPERTIES LABELS "unit;windows")

# The engine double: a WebView2Loader.dll of our own that plays the engine behind Microsoft's,
# with WebView2's rules on threads, apartments and re-entrancy. It lies beside a copy of
# velmora.exe in engine-double/, and the end-to-end tests run that copy against it.
set(_double_stubs ${CMAKE_CURRENT_BINARY_DIR}/webview2_double_stubs.hpp)
add_custom_command(OUTPUT ${_double_stubs}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/webview2_stubs.py ${_header}
            ${_double_stubs}
            ICoreWebView2Environment10 ICoreWebView2ControllerOptions ICoreWebView2Controller4
            ICoreWebView2_22 ICoreWebView2Settings9 ICoreWebView2Frame7
            ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2WebMessageReceivedEventArgs
            ICoreWebView2FrameCreatedEventArgs ICoreWebView2WebResourceRequestedEventArgs
            ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
            ICoreWebView2NavigationStartingEventArgs ICoreWebView2NavigationCompletedEventArgs
            ICoreWebView2ContentLoadingEventArgs ICoreWebView2ProcessFailedEventArgs2
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/webview2_stubs.py ${_header} VERBATIM)
set(_double_dir ${CMAKE_BINARY_DIR}/engine-double)
add_library(engine_double SHARED ${CMAKE_CURRENT_LIST_DIR}/engine_double/engine_double.cpp
            ${_double_stubs})
target_include_directories(engine_double PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
# The program's COM helpers (header only) and the SDK headers; none of the host's code.
target_include_directories(engine_double SYSTEM PRIVATE
    $<TARGET_PROPERTY:velmora_webview2,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(engine_double PRIVATE nlohmann_json::nlohmann_json ole32 uuid user32)
target_link_options(engine_double PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(engine_double PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${_double_dir})
add_custom_command(OUTPUT ${_double_dir}/velmora.exe
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_double_dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:velmora> ${_double_dir}/velmora.exe
    DEPENDS velmora VERBATIM)
add_custom_target(engine_double_program ALL DEPENDS ${_double_dir}/velmora.exe engine_double)

# The system Python, with Debian's pytest (as the end-to-end tests of the Linux build use).
find_program(VELMORA_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_test(NAME windows_engine_double_test
         COMMAND ${VELMORA_SYSTEM_PYTHON} -m pytest -q -p no:cacheprovider
                 ${CMAKE_CURRENT_LIST_DIR}/engine_double_test.py)
set_tests_properties(windows_engine_double_test PROPERTIES LABELS "windows;e2e"
    ENVIRONMENT "VELMORA_DOUBLE_FOLDER=${_double_dir};VELMORA_WEBVIEW2_TARGET_VERSION=${VELMORA_WEBVIEW2_TARGET_VERSION};VELMORA_WINE_RUN=${PROJECT_SOURCE_DIR}/scripts/wine-run.sh;VELMORA_WINE_PREFIX=${VELMORA_WINE_PREFIX}")

# The double says there is no runtime: refused in the call itself, and refused in the completion.
velmora_windows_path(_double_program ${_double_dir}/velmora.exe)
add_test(NAME windows_webview2_missing_engine_double_test
         COMMAND webview2_missing_test ${_double_program})
add_test(NAME windows_webview2_missing_later_engine_double_test
         COMMAND webview2_missing_test ${_double_program})
velmora_windows_path(_missing_log ${CMAKE_CURRENT_BINARY_DIR}/missing-double.jsonl)
velmora_windows_path(_missing_later_log ${CMAKE_CURRENT_BINARY_DIR}/missing-later-double.jsonl)
set_tests_properties(windows_webview2_missing_engine_double_test PROPERTIES LABELS "windows"
    ENVIRONMENT "VELMORA_ENGINE_DOUBLE_RUNTIME=missing;VELMORA_ENGINE_DOUBLE_LOG=${_missing_log}")
set_tests_properties(windows_webview2_missing_later_engine_double_test PROPERTIES
    LABELS "windows"
    ENVIRONMENT "VELMORA_ENGINE_DOUBLE_RUNTIME=missing-later;VELMORA_ENGINE_DOUBLE_LOG=${_missing_later_log}")
add_dependencies(webview2_missing_test engine_double_program)
