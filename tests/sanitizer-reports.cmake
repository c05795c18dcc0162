# The folder where the sanitizers write their reports (the asan preset's
# log_path): "clear" empties it before the suites run; "check" fails, printing
# them, when any suite left a report, even one that no suite noticed.
# Run as: cmake -DREPORTS=dir -DACTION=clear|check -P sanitizer-reports.cmake
if(ACTION STREQUAL "clear")
    file(REMOVE_RECURSE ${REPORTS})
    file(MAKE_DIRECTORY ${REPORTS})
elseif(ACTION STREQUAL "check")
    file(GLOB reports ${REPORTS}/*)
    if(reports)
        set(text "")
        foreach(report ${reports})
            file(READ ${report} content)
            string(APPEND text "${report}:\n${content}\n")
        endforeach()
        message(FATAL_ERROR "the sanitizers reported:\n${text}")
    endif()
else()
    message(FATAL_ERROR "ACTION must be clear or check")
endif()
