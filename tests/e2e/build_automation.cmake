# Configures and builds the program once more from the same sources with VELMORA_AUTOMATION
# on, in a tree of its own: the WebDriver tests drive that build, while the tree that runs
# them keeps a program without automation, which the same tests check.
#
# cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DINITIAL_CACHE=... -P build_automation.cmake
foreach(_input SOURCE_DIR BINARY_DIR GENERATOR INITIAL_CACHE)
    if(NOT DEFINED ${_input})
        message(FATAL_ERROR "build_automation.cmake needs -D${_input}=...")
    endif()
endforeach()

# The initial cache forces every setting, so a changed outer configuration reaches this tree.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR}
                        -C ${INITIAL_CACHE}
                RESULT_VARIABLE _configured)
if(NOT _configured EQUAL 0)
    message(FATAL_ERROR "configuring the automation build in ${BINARY_DIR} failed")
endif()

set(_jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
if(NOT _jobs)
    set(_jobs 2)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target velmora --parallel ${_jobs}
                RESULT_VARIABLE _built)
if(NOT _built EQUAL 0)
    message(FATAL_ERROR "building the automation build in ${BINARY_DIR} failed")
endif()
