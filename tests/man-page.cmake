# The man page renders without a single warning, checked by groff -ww and by
# mandoc's lint, whichever of the two are installed (at least one must be).
# Run as: cmake -DPAGE=path/to/torviq-pellmoor.1 -P man-page.cmake
if(NOT EXISTS "${PAGE}")
    message(FATAL_ERROR "no man page at ${PAGE}")
endif()

# Runs one checker; any message or a failing exit fails the test.
function(lint)
    execute_process(COMMAND ${ARGN} ${PAGE} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(JOIN " " shown ${ARGN})
    if(NOT code EQUAL 0 OR NOT out STREQUAL "")
        message(FATAL_ERROR "${shown}: exit ${code}\n${out}")
    endif()
    message(STATUS "${shown}: no warning")
endfunction()

find_program(GROFF groff)
find_program(MANDOC mandoc)
if(NOT GROFF AND NOT MANDOC)
    message(FATAL_ERROR "neither groff nor mandoc is installed")
endif()
if(GROFF)
    lint(${GROFF} -man -Tutf8 -ww -z)
endif()
if(MANDOC)
    lint(${MANDOC} -T lint)
endif()
