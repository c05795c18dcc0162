# Runs node suites of the packaged commit against its program: the test files,
# assets, limits and texts come from SOURCE, that commit's sources (reproducible.test.js
# unpacks them), not from the work tree. LAUNCHER and any wine settings come
# from the environment.
# Run as: cmake -DNODE=node -DSOURCE=dir -DVERSION=x.y.z -DSUITES=cli;http -P packaged-suite.cmake
include(${CMAKE_CURRENT_LIST_DIR}/suite-facts.cmake)
if(NOT EXISTS ${SOURCE}/src/launcher.h)
    message(FATAL_ERROR "no sources of the packaged commit in ${SOURCE}")
endif()
suite_limits(limits ${SOURCE}/src/launcher.h)
suite_sources(sources ${SOURCE})
set(files)
foreach(suite ${SUITES})
    list(APPEND files ${SOURCE}/tests/${suite}.test.js)
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env VERSION=${VERSION} ASSETS=${SOURCE}/assets ${limits} ${sources}
                        ${NODE} --test ${files}
                RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "node --test ${files}: ${failed}")
endif()
