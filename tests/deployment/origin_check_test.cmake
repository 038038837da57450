# Run with cmake -P: checks the configure-time origin check against a table of settings.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/origin_check.cmake)

set(_failures 0)
# value|expected start of the reason ("" = accepted)
foreach(_case
        "https://learn.example|"
        "https://localhost:8443|"
        "https://127.0.0.1:8443|"
        "https://xn--lrn-fla.example|"
        "https://[::1]:8443|"
        "learn.example|has no scheme"
        "localhost:8443|has no scheme"
        "http://learn.example|is not https"
        "HTTPS://learn.example|is not https"
        "https://learn.example/|has a path"
        "https://learn.example/app|has a path"
        "https://learn.example?x|has a path"
        "https://user@learn.example|names a user"
        "https://Learn.example|has a host that is not"
        "https://learn example|has a host that is not"
        "https://learn.example:443|names the default port"
        "https://learn.example:99999|has a port outside"
        "https://learn.example:08443|has a port outside")
    string(FIND "${_case}" "|" _bar)
    string(SUBSTRING "${_case}" 0 ${_bar} _value)
    math(EXPR _after "${_bar} + 1")
    string(SUBSTRING "${_case}" ${_after} -1 _expected)
    velmora_origin_problem("${_value}" _problem)
    if(_expected STREQUAL "")
        set(_ok FALSE)
        if(_problem STREQUAL "")
            set(_ok TRUE)
        endif()
    else()
        string(FIND "${_problem}" "${_expected}" _at)
        set(_ok FALSE)
        if(_at EQUAL 0)
            set(_ok TRUE)
        endif()
    endif()
    if(NOT _ok)
        message(SEND_ERROR "'${_value}': expected '${_expected}', got '${_problem}'")
        math(EXPR _failures "${_failures} + 1")
    endif()
endforeach()
if(_failures GREATER 0)
    message(FATAL_ERROR "${_failures} origin cases failed")
endif()
