# The scripts the program puts into pages, each put together from the parts the backends share
# and the backend's own transport, with the terms of src/shell/page_protocol.hpp written in. Each
# backend still injects exactly one script per world, and a script can never disagree with the
# program about a cap or a member name, since neither is written down twice.

set(_protocol ${PROJECT_SOURCE_DIR}/src/shell/page_protocol.hpp)
file(READ ${_protocol} _protocol_text)

# page_protocol_value(<constant> <variable>): the value of `inline constexpr ... <constant> = ...;`
# in the header, worked out where it is arithmetic.
function(page_protocol_value constant variable)
    if(NOT _protocol_text MATCHES "inline constexpr [^=;]* ${constant} = ([^;]+);")
        message(FATAL_ERROR "${_protocol} defines no ${constant}")
    endif()
    set(_value "${CMAKE_MATCH_1}")
    if(_value MATCHES "^\"([A-Za-z0-9_]+)\"$")
        set(_value "${CMAKE_MATCH_1}")
    elseif(_value MATCHES "^[0-9 *+()-]+$")
        math(EXPR _value "${_value}")
    else()
        message(FATAL_ERROR "${constant} in ${_protocol} is neither a name nor a number: ${_value}")
    endif()
    set(${variable} "${_value}" PARENT_SCOPE)
endfunction()

page_protocol_value(kMaxPageMessageBytes VELMORA_PAGE_MESSAGE_CAP)
page_protocol_value(kMaxCommandNameBytes VELMORA_COMMAND_NAME_CAP)
page_protocol_value(kPageReplyMember VELMORA_REPLY_MEMBER)
page_protocol_value(kPageEventMember VELMORA_EVENT_MEMBER)

# page_script(<variable> <name> <part>...): writes the parts, in order, inside one function scope
# to ${CMAKE_BINARY_DIR}/page-scripts/<name>, sets <variable> to that path, and configures again
# whenever a part or the header changes. The file is rewritten only when its text changes, so
# the targets embedding it are rebuilt only then.
function(page_script variable name)
    set(_text "// Put together by the build from ${name}'s parts; edit those, not this file.\n")
    string(APPEND _text "(function () {\n")
    foreach(_part ${ARGN})
        file(READ ${_part} _part_text)
        string(APPEND _text "${_part_text}")
    endforeach()
    string(APPEND _text "})();\n")
    foreach(_term PAGE_MESSAGE_CAP COMMAND_NAME_CAP REPLY_MEMBER EVENT_MEMBER)
        string(REPLACE "@VELMORA_${_term}@" "${VELMORA_${_term}}" _text "${_text}")
    endforeach()
    if(_text MATCHES "@VELMORA_[A-Z_]*@")
        message(FATAL_ERROR "${name}: no value for ${CMAKE_MATCH_0}")
    endif()
    set(_output ${CMAKE_BINARY_DIR}/page-scripts/${name})
    set(_old "")
    if(EXISTS ${_output})
        file(READ ${_output} _old)
    endif()
    if(NOT _old STREQUAL _text)
        file(WRITE ${_output} "${_text}")
    endif()
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${ARGN} ${_protocol})
    set(${variable} ${_output} PARENT_SCOPE)
endfunction()

set(_shell ${PROJECT_SOURCE_DIR}/src/shell)
# The top document's shell on GTK, and the relay in the program's own script world there.
page_script(VELMORA_GTK_SHELL_SCRIPT gtk_shell.js
            ${_shell}/page_call.js ${_shell}/page_shell.js ${_shell}/gtk/shell.js)
page_script(VELMORA_GTK_ISOLATED_SCRIPT gtk_isolated.js
            ${_shell}/page_call.js ${_shell}/gtk/isolated.js)
# The top document's shell on WebView2.
page_script(VELMORA_WEBVIEW2_SHELL_SCRIPT webview2_shell.js
            ${_shell}/page_call.js ${_shell}/page_shell.js ${_shell}/win32/webview2_shell.js)
