# The WebView2 host of the Windows build. The SDK header is the only part of the SDK in the
# repository; WebView2Loader.dll is loaded at run time, so nothing here links against it.
add_library(velmora_webview2 STATIC
    ${CMAKE_CURRENT_LIST_DIR}/webview2_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview2_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview2_runtime.cpp)
velmora_layer(velmora_webview2 shell/win32)
# A system include: the generated header carries MSVC pragmas GCC would warn about.
target_include_directories(velmora_webview2 SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/third_party/webview2)
# The page script, put together with the parts both backends share (cmake/page_scripts.cmake).
embed_text(velmora_webview2 ${VELMORA_WEBVIEW2_SHELL_SCRIPT}
           velmora::shell::win32::webview2_shell_script)
target_link_libraries(velmora_webview2 PUBLIC velmora_shell velmora_host velmora_config
                      ole32 oleaut32 uuid comctl32 shlwapi shell32)
