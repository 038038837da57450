# The WebView2 host of the Windows build, compiled against the headers of Microsoft's WebView2 SDK
# package (cmake/windows.cmake finds them). WebView2Loader.dll is loaded at run time, so nothing
# here links against it.
add_library(velmora_webview2 STATIC
    ${CMAKE_CURRENT_LIST_DIR}/network_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview2_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview2_options.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview2_recovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webview2_runtime.cpp)
velmora_layer(velmora_webview2 shell/win32)
# System includes: the generated header carries MSVC pragmas GCC would warn about. The shim
# folder comes first (mingw-w64 spells EventToken.h in lower case).
target_include_directories(velmora_webview2 SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/third_party/webview2
                           ${VELMORA_WEBVIEW2_SDK}/include)
target_compile_definitions(velmora_webview2 PUBLIC
    VELMORA_WEBVIEW2_TARGET_VERSION=L"${VELMORA_WEBVIEW2_TARGET_VERSION}")
# The page script, put together with the parts both backends share (cmake/page_scripts.cmake).
embed_text(velmora_webview2 ${VELMORA_WEBVIEW2_SHELL_SCRIPT}
           velmora::shell::win32::webview2_shell_script)
target_link_libraries(velmora_webview2 PUBLIC velmora_shell velmora_host velmora_config
                      ole32 oleaut32 uuid comctl32 shlwapi shell32)
