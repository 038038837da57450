# velmora_windows_build_time(<directory>): keeps the Windows build short on CI's two cores, where
# compiling is most of the Windows stage. The tests' own code (every library and program defined
# under tests/) is compiled with -O1 and no debug information, which halves the time of a
# GoogleTest file. The program's libraries, which the tests exercise, keep the build type's
# flags, so what is tested is what ships.
function(velmora_windows_build_time directory)
    get_property(_targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
        get_target_property(_type ${_target} TYPE)
        if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
            continue()
        endif()
        get_target_property(_folder ${_target} SOURCE_DIR)
        string(FIND "${_folder}/" "${PROJECT_SOURCE_DIR}/tests/" _at)
        if(_at EQUAL 0)
            target_compile_options(${_target} PRIVATE -O1 -g0)
        endif()
    endforeach()
    get_property(_subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(_subdirectory ${_subdirectories})
        velmora_windows_build_time(${_subdirectory})
    endforeach()
endfunction()
