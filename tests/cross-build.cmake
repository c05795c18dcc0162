# Configures a cross-built tree with a preset's settings in the given folder,
# which lies under the build tree whose tests run it, and builds it; with
# BIG_CAPTURE, also the fault suite's launcher around that capture.
# Run as: cmake -DSOURCE=dir -DPRESET=name -DTREE=dir [-DBIG_CAPTURE=png] -P cross-build.cmake

# Runs a command in the source tree; stops with its output when it fails.
function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE failed
                    OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
        message(FATAL_ERROR "${ARGN}: ${failed}\n${out}")
    endif()
endfunction()

set(options)
if(BIG_CAPTURE)
    set(options -DBIG_CAPTURE_PNG=${BIG_CAPTURE})
endif()
run(${CMAKE_COMMAND} --preset ${PRESET} -B ${TREE} ${options})
# The build's own lines show what it did, as a --build of the preset would.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "building ${TREE} failed: ${failed}")
endif()
if(BIG_CAPTURE)
    run(${CMAKE_COMMAND} --build ${TREE} --target torviq-pellmoor-big-capture)
endif()
