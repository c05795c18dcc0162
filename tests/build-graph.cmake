# A plain build from a fresh tree works with each generator: it does not
# cross-build the .exe or the arm64 program, nor the fixture that only a test
# needs; it leaves warnings warnings (only the presets make them errors); and a
# build with nothing changed has nothing to do.
# Run as: cmake -DSOURCE=dir -DTREE=dir [-DNINJA=ninja] [-DMAKE=make] -P build-graph.cmake

# Runs a command; stops with its output when it fails.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
        message(FATAL_ERROR "${ARGN}: ${failed}\n${out}")
    endif()
endfunction()

# Configures TREE afresh with the generator and builds the named targets.
function(build_fresh generator program)
    file(REMOVE_RECURSE ${TREE})
    run(${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} -G ${generator} -DCMAKE_MAKE_PROGRAM=${program}
        -DCMAKE_BUILD_TYPE=Release -DWINE_SUITES=OFF)
    foreach(target ${ARGN})
        run(${CMAKE_COMMAND} --build ${TREE} -j 4 --target ${target})
    endforeach()
endfunction()

if(NINJA)
    build_fresh(Ninja ${NINJA} all)
    execute_process(COMMAND ${NINJA} -C ${TREE} -t commands all OUTPUT_VARIABLE commands)
    if(commands MATCHES "[^\n]*(mingw32|aarch64|--preset|big-capture)[^\n]*")
        message(FATAL_ERROR "a plain build builds what it does not name: ${CMAKE_MATCH_0}")
    endif()
    if(commands MATCHES "[^\n]* -Werror[^\n]*")
        message(FATAL_ERROR "a plain build makes warnings errors: ${CMAKE_MATCH_0}")
    endif()
    execute_process(COMMAND ${NINJA} -C ${TREE} -n OUTPUT_VARIABLE again)
    if(NOT again MATCHES "ninja: no work to do")
        message(FATAL_ERROR "a second build with nothing changed still runs:\n${again}")
    endif()
endif()
if(MAKE)
    # Make, unlike Ninja, creates no directory for a command's outputs.
    build_fresh("Unix Makefiles" ${MAKE} all torviq-pellmoor-big-capture)
endif()
if(NOT NINJA AND NOT MAKE)
    message(FATAL_ERROR "neither ninja nor make found")
endif()
file(REMOVE_RECURSE ${TREE})
