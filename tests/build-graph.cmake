# A plain build builds what it names: it does not cross-build the .exe, and a
# build with nothing changed has nothing to do. Configures and builds a fresh
# tree of its own.
# Run as: cmake -DSOURCE=dir -DTREE=dir -DNINJA=ninja -P build-graph.cmake

# Runs a command; stops with its output when it fails.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
        message(FATAL_ERROR "${ARGN}: ${failed}\n${out}")
    endif()
endfunction()

file(REMOVE_RECURSE ${TREE})
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} -G Ninja -DCMAKE_MAKE_PROGRAM=${NINJA}
    -DCMAKE_BUILD_TYPE=Release)
execute_process(COMMAND ${NINJA} -C ${TREE} -t commands all OUTPUT_VARIABLE commands)
if(commands MATCHES "[^\n]*(mingw32|--preset)[^\n]*")
    message(FATAL_ERROR "a plain build runs a cross build: ${CMAKE_MATCH_0}")
endif()
run(${CMAKE_COMMAND} --build ${TREE} -j 4)
execute_process(COMMAND ${NINJA} -C ${TREE} -n OUTPUT_VARIABLE again)
if(NOT again MATCHES "ninja: no work to do")
    message(FATAL_ERROR "a second build with nothing changed still runs:\n${again}")
endif()
file(REMOVE_RECURSE ${TREE})
